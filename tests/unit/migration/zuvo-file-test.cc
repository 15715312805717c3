// The buffered state stream over a recording channel: when writes happen
// and with which vector entries, the sticky error, reads past the end,
// counted strings, in-place and positioned reads, descriptor passing, the
// return path and shutting down a blocked read.
#include "util/osdep.h"
#include "migration/zuvo-file.h"
#include "migration/recording-channel.h"
#include "migration/stream-util.h"
#include "io/channel-socket.h"
#include "util/error.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <sys/socket.h>
#include <thread>

namespace
{

// Holds one reference to the channel for its whole life, apart from the stream's, so a test can
// still read what was written after zuvo_fclose. The destructor closes the stream before it drops
// that reference. A test that closes f itself must set f to null, or the destructor would close it
// a second time.
struct Recorder {
    TestRecordingChannel *ioc;
    ZUVOFile *f;
    explicit Recorder(bool input = false, bool fd_pass = false)
    {
        ioc = recording_channel_new(fd_pass);
        f = input ? zuvo_file_new_input(ZIO_CHANNEL(ioc)) : zuvo_file_new_output(ZIO_CHANNEL(ioc));
    }
    ~Recorder()
    {
        if (f) {
            zuvo_fclose(f);
        }
        object_unref(OBJECT(ioc));
    }
    // This is a reference to the live record, not a copy: a count to be compared across a flush
    // has to be saved in a variable first.
    std::vector<RecordedWrite> &writes() { return *ioc->writes; }
};

// A seekable channel over memory, for positioned transfers.
#define TYPE_TEST_MEM_FILE "test-mem-file"
// parent must stay the first member, because the callbacks cast between ZIOChannel, Object and
// this struct by address alone. The type is registered with just a size and a finalizer, so no C++
// constructor runs. That is why data is a pointer, allocated in mem_file_new and deleted in
// mem_file_finalize.
struct TestMemFile {
    ZIOChannel parent;
    std::vector<uint8_t> *data;
    off_t pos;
};

// Writes at off without touching pos, which is what lets a positioned write leave the stream's own
// position alone. The vector grows as needed and resize fills any gap with zeros: 4 bytes at 0 and
// then 2 bytes at 10 give 12 bytes, of which 4 to 9 are zero.
ssize_t mem_file_pwritev(ZIOChannel *ioc, const struct iovec *iov, size_t niov, off_t off, Error **)
{
    auto *m = reinterpret_cast<TestMemFile *>(ioc);
    size_t done = 0;
    for (size_t i = 0; i < niov; i++) {
        size_t end = (size_t)off + done + iov[i].iov_len;
        if (m->data->size() < end) {
            m->data->resize(end);
        }
        memcpy(m->data->data() + off + done, iov[i].iov_base, iov[i].iov_len);
        done += iov[i].iov_len;
    }
    return (ssize_t)done;
}

ssize_t mem_file_preadv(ZIOChannel *ioc, const struct iovec *iov, size_t niov, off_t off, Error **)
{
    auto *m = reinterpret_cast<TestMemFile *>(ioc);
    size_t done = 0;
    // The bound in the loop condition also keeps the unsigned subtraction below from wrapping.
    // With 12 bytes held, a read of 4 at offset 10 copies 2, and one at offset 100 skips the loop
    // and returns 0, the end of the file.
    for (size_t i = 0; i < niov && (size_t)off + done < m->data->size(); i++) {
        size_t n = MIN(iov[i].iov_len, m->data->size() - (size_t)off - done);
        memcpy(iov[i].iov_base, m->data->data() + off + done, n);
        done += n;
    }
    return (ssize_t)done;
}

// A sequential write is a positioned one at pos, followed by moving pos past it. The read below
// works the same way on the same pos, so an output stream and its return path over one channel
// share a single position.
ssize_t mem_file_writev(ZIOChannel *ioc, const struct iovec *iov, size_t niov, int *, size_t, int,
                        Error **errp)
{
    auto *m = reinterpret_cast<TestMemFile *>(ioc);
    ssize_t n = mem_file_pwritev(ioc, iov, niov, m->pos, errp);
    m->pos += n;
    return n;
}

ssize_t mem_file_readv(ZIOChannel *ioc, const struct iovec *iov, size_t niov, int **, size_t *, int,
                       Error **errp)
{
    auto *m = reinterpret_cast<TestMemFile *>(ioc);
    ssize_t n = mem_file_preadv(ioc, iov, niov, m->pos, errp);
    m->pos += n;
    return n;
}

// Only pos changes here. A position past the end is allowed, and the vector grows no earlier than
// the next write there.
off_t mem_file_seek(ZIOChannel *ioc, off_t off, int whence, Error **)
{
    auto *m = reinterpret_cast<TestMemFile *>(ioc);
    m->pos = whence == SEEK_SET ? off : m->pos + off;
    return m->pos;
}

void mem_file_finalize(Object *obj)
{
    delete reinterpret_cast<TestMemFile *>(obj)->data;
}

void mem_file_class_init(ObjectClass *klass, const void *)
{
    ZIOChannelClass *k = ZIO_CHANNEL_CLASS(klass);
    k->io_readv = mem_file_readv;
    k->io_writev = mem_file_writev;
    k->io_preadv = mem_file_preadv;
    k->io_pwritev = mem_file_pwritev;
    k->io_seek = mem_file_seek;
    k->io_close = recording_close;
}

TestMemFile *mem_file_new()
{
    zuvo_test_stream_types();
    static const TypeInfo info = {
        .name = TYPE_TEST_MEM_FILE,
        .parent = TYPE_ZIO_CHANNEL,
        .instance_size = sizeof(TestMemFile),
        .instance_finalize = mem_file_finalize,
        .class_size = sizeof(ZIOChannelClass),
        .class_init = mem_file_class_init,
    };
    // Runs for every channel made, so the registration has to be one that tolerates repeats; info
    // is static so that each call passes the same description.
    zom_test_register_static_once(&info);
    // The new object's reference goes to the caller, who drops it with object_unref. Until then
    // data stays readable, even after the streams over the channel are closed.
    auto *m = reinterpret_cast<TestMemFile *>(object_new(TYPE_TEST_MEM_FILE));
    m->data = new std::vector<uint8_t>;
    m->pos = 0;
    // The stream asks the channel for this feature: without it zuvo_file_is_seekable would not
    // hold and the positioned tests could not run.
    zio_channel_set_feature(ZIO_CHANNEL(m), ZIO_CHANNEL_FEATURE_SEEKABLE);
    return m;
}

} // namespace

TEST(ZuvoFileTest, SingleBytePutsFillOneWriteAtTheLastByte)
{
    Recorder r;
    uint64_t before = zuvo_file_transferred(r.f);
    // One byte short of the 32768-byte buffer, so nothing may be written yet. The next put fills
    // it and must write from inside zuvo_put_byte, with no flush called. The values wrap at 256,
    // so bytes[1] is 1.
    for (int i = 0; i < 32767; i++) {
        zuvo_put_byte(r.f, i);
    }
    EXPECT_TRUE(r.writes().empty());
    zuvo_put_byte(r.f, 0x5a);
    ASSERT_EQ(r.writes().size(), 1u);
    EXPECT_EQ(r.writes()[0].entries, std::vector<size_t>{32768});
    EXPECT_EQ(r.writes()[0].bytes[1], 1);
    EXPECT_EQ(r.writes()[0].bytes[32767], 0x5a);
    EXPECT_EQ(zuvo_file_transferred(r.f) - before, 32768u);
}

TEST(ZuvoFileTest, AsyncPutsFlushAtTheVectorsLastEntryAndMergeOnlyWithEqualRelease)
{
    constexpr int kEntries = 1024; // the output vector's
    // Static because an asynchronous put keeps a pointer to the caller's memory until the flush.
    // Each row has 8 bytes but only 4 are sent, so no range ends where the next begins and none
    // can merge: every put takes a vector entry of its own.
    static uint8_t pages[kEntries][8];
    {
        Recorder r;
        for (int i = 0; i < kEntries; i++) {
            pages[i][0] = (uint8_t)i;
        }
        for (int i = 0; i < kEntries - 1; i++) {
            zuvo_put_buffer_async(r.f, pages[i], 4, false); // never adjacent
        }
        EXPECT_TRUE(r.writes().empty());
        EXPECT_EQ(zuvo_file_pending(r.f), 4u * (kEntries - 1));
        zuvo_put_byte(r.f, 0xee); // copied: no entry of its own yet
        EXPECT_EQ(zuvo_file_pending(r.f), 4u * (kEntries - 1) + 1);
        EXPECT_TRUE(r.writes().empty());
        // The copied byte takes the last entry, and the page waits.
        zuvo_put_buffer_async(r.f, pages[kEntries - 1], 4, false);
        // The 1023 pages and the copied byte make 1024 entries, which fills the vector and forces
        // the write. The last page comes after that byte in the stream, so it must not be part of
        // this write and is what the 4 pending bytes are.
        ASSERT_EQ(r.writes().size(), 1u);
        EXPECT_EQ(r.writes()[0].entries.size(), size_t(kEntries));
        EXPECT_EQ(r.writes()[0].bytes[4 * 5], 5);
        // Page 300 starts at byte 1200 of the write, and its first byte is 300 modulo 256, or 44.
        // This shows that entries past the first 256 still come in order.
        EXPECT_EQ(r.writes()[0].bytes[4 * 300], uint8_t(300));
        EXPECT_EQ(r.writes()[0].bytes.back(), 0xee);
        EXPECT_EQ(zuvo_file_pending(r.f), 4u);
        EXPECT_EQ(zuvo_fflush(r.f), 0);
        ASSERT_EQ(r.writes().size(), 2u);
        EXPECT_EQ(r.writes()[1].bytes, (std::vector<uint8_t>{uint8_t(kEntries - 1), 0, 0, 0}));
        EXPECT_EQ(zuvo_file_pending(r.f), 0u);
    }
    static uint8_t run[32];
    struct Case {
        bool first, second;
        size_t entries;
    };
    // The two halves of run touch in memory, so only the release flag decides whether they merge.
    // An entry is released as a whole: joining a range to be released with one to be kept would
    // release both, so mixed flags need two entries.
    for (Case c :
         {Case{false, false, 1}, Case{true, true, 1}, Case{false, true, 2}, Case{true, false, 2}}) {
        Recorder r;
        testing::internal::CaptureStderr();
        zuvo_put_buffer_async(r.f, run, 16, c.first);
        zuvo_put_buffer_async(r.f, run + 16, 16, c.second);
        EXPECT_EQ(zuvo_fflush(r.f), 0);
        std::string log = testing::internal::GetCapturedStderr();
        ASSERT_EQ(r.writes().size(), 1u);
        EXPECT_EQ(r.writes()[0].entries.size(), c.entries) << c.first << c.second;
        // Each released range is refused by this host and says so once.
        size_t lines = 0;
        for (size_t p = log.find("migrate: madvise DONTNEED failed"); p != std::string::npos;
             p = log.find("migrate: madvise DONTNEED failed", p + 1)) {
            lines++;
        }
        // Two released halves merge into one 32-byte range and give one message, a mixed pair
        // releases only its one half, and with no release there is no message. A second line would
        // mean that a merged range was released in parts.
        EXPECT_EQ(lines, (size_t)(c.first || c.second ? 1 : 0)) << log;
        if (c.first && c.second) {
            EXPECT_NE(log.find(" 32: "), std::string::npos) << log;
        }
    }
}

TEST(ZuvoFileTest, CopyingPutsBetweenAsyncPutsKeepStreamOrder)
{
    static const uint8_t a[3] = {1, 2, 3}, b[2] = {7, 8};
    Recorder r;
    zuvo_put_byte(r.f, 0xaa);
    zuvo_put_buffer_async(r.f, a, sizeof(a), false);
    zuvo_put_be16(r.f, 0x0405);
    zuvo_put_buffer_async(r.f, b, sizeof(b), false);
    zuvo_put_byte(r.f, 0xbb);
    EXPECT_EQ(zuvo_fflush(r.f), 0);
    ASSERT_EQ(r.writes().size(), 1u);
    EXPECT_EQ(r.writes()[0].bytes, (std::vector<uint8_t>{0xaa, 1, 2, 3, 4, 5, 7, 8, 0xbb}));
    // Copied bytes and in-place ranges alternate. The byte 0xaa and the two bytes of 0x0405 are
    // both copied, but a lies between them in the stream, so they must stay separate entries;
    // joining them would put 4 and 5 ahead of 1, 2, 3.
    EXPECT_EQ(r.writes()[0].entries, (std::vector<size_t>{1, 3, 2, 2, 1}));
}

TEST(ZuvoFileTest, AfterAWriteFailurePutsAreIgnoredAndCloseReportsIt)
{
    Recorder r;
    r.ioc->fail_writes = true;
    zuvo_put_be32(r.f, 1);
    EXPECT_EQ(zuvo_fflush(r.f), -EIO);
    EXPECT_EQ(zuvo_test_error_text(r.f), "Unable to write to test channel: Broken pipe");
    // The channel works again from here on, so the failures below come from the error the stream
    // remembers, not from the channel. The empty record at the end shows that neither the first
    // four bytes nor the later puts were sent.
    r.ioc->fail_writes = false;
    zuvo_put_be64(r.f, 2);
    static uint8_t page[16];
    zuvo_put_buffer_async(r.f, page, sizeof(page), false);
    EXPECT_EQ(zuvo_fflush(r.f), -EIO);
    EXPECT_EQ(zuvo_fclose(r.f), -EIO);
    r.f = nullptr;
    EXPECT_TRUE(r.writes().empty());
}

TEST(ZuvoFileTest, ReadingPastTheEndYieldsZerosAndAChannelError)
{
    ZUVOFile *f = zuvo_test_input({0x12, 0x34});
    EXPECT_EQ(zuvo_get_be16(f), 0x1234u);
    // Taking exactly the last byte is not an error; only the read after it is. That read returns
    // 0, which could also be data, so a caller has to ask zuvo_file_get_error to tell the two
    // apart.
    EXPECT_EQ(zuvo_file_get_error(f), 0);
    EXPECT_EQ(zuvo_get_byte(f), 0);
    EXPECT_EQ(zuvo_file_get_error(f), -EIO);
    EXPECT_EQ(zuvo_get_be32(f), 0u);
    uint8_t buf[4] = {9, 9, 9, 9};
    EXPECT_EQ(zuvo_get_buffer(f, buf, sizeof(buf)), 0u);
    EXPECT_EQ(zuvo_test_error_text(f), std::string("Channel error: ") + strerror(EIO));
    EXPECT_EQ(zuvo_fclose(f), -EIO);

    // Either of two streams: the first that failed.
    ZUVOFile *good = zuvo_test_input({1});
    ZUVOFile *bad = zuvo_test_input({});
    zuvo_get_byte(bad);
    Error *err = nullptr;
    // A null stream is skipped and err stays untouched while no stream has failed. Once one has,
    // the caller owns the error object and must free it.
    EXPECT_EQ(zuvo_file_get_error_obj_any(nullptr, good, &err), 0);
    EXPECT_EQ(err, nullptr);
    EXPECT_EQ(zuvo_file_get_error_obj_any(good, bad, &err), -EIO);
    ASSERT_NE(err, nullptr);
    error_free(err);
    zuvo_fclose(good);
    zuvo_fclose(bad);
}

TEST(ZuvoFileTest, CountedStrings)
{
    // The length byte promises 5 characters but 3 follow. The result is 0 although the buffer
    // holds the terminated "abc", so a short string is recognised by the return value and not by
    // the buffer. The fill with 'x' shows that the terminator was really written.
    ZUVOFile *f = zuvo_test_input({5, 'a', 'b', 'c'});
    char buf[256];
    memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(zuvo_get_counted_string(f, buf), 0u);
    EXPECT_STREQ(buf, "abc");
    zuvo_fclose(f);

    std::string s255(255, 'q');
    std::vector<uint8_t> bytes =
        zuvo_test_save_bytes([&](ZUVOFile *out) { zuvo_put_counted_string(out, s255.c_str()); });
    ASSERT_EQ(bytes.size(), 256u);
    EXPECT_EQ(bytes[0], 255);
    f = zuvo_test_input(bytes);
    EXPECT_EQ(zuvo_get_counted_string(f, buf), 255u);
    EXPECT_EQ(std::string(buf), s255);
    zuvo_fclose(f);

    // The length travels in one byte, so 255 is the longest string, and a reader needs 256 bytes
    // of room with the terminator. One character more must end the process rather than store a
    // wrapped length.
    std::string s256(256, 'q');
    EXPECT_DEATH(
        zuvo_test_save_bytes([&](ZUVOFile *out) { zuvo_put_counted_string(out, s256.c_str()); }),
        "at most 255");
}

TEST(ZuvoFileTest, InPlaceReadsOnlyBelowTheBufferSize)
{
    std::vector<uint8_t> bytes(40000);
    for (size_t i = 0; i < bytes.size(); i++) {
        bytes[i] = (uint8_t)(i * 7);
    }
    ZUVOFile *f = zuvo_test_input(bytes);
    std::vector<uint8_t> mine(32768);
    uint8_t *p = mine.data();
    // p goes in as the caller's own memory and may come back pointing into the stream, so the data
    // must be read through p and not through mine. A request for the full 32768 bytes is copied
    // instead and leaves p as it was.
    EXPECT_EQ(zuvo_get_buffer_in_place(f, &p, 100), 100u);
    EXPECT_NE(p, mine.data()); // into the stream's buffer
    EXPECT_EQ(p[99], (uint8_t)(99 * 7));
    p = mine.data();
    EXPECT_EQ(zuvo_get_buffer_in_place(f, &p, 32768), 32768u);
    EXPECT_EQ(p, mine.data()); // copied
    EXPECT_EQ(mine[0], (uint8_t)(100 * 7));
    EXPECT_EQ(mine[32767], (uint8_t)((100 + 32767) * 7));
    zuvo_fclose(f);

    // Peeks have fixed bounds.
    f = zuvo_test_input(bytes);
    uint8_t *q = nullptr;
    // The offset must lie below 32768, and offset plus size may not exceed it: 32768 bytes at
    // offset 1 would end at 32769.
    EXPECT_DEATH(zuvo_peek_buffer(f, &q, 1, 32768), "");
    EXPECT_DEATH(zuvo_peek_buffer(f, &q, 32768, 1), "");
    EXPECT_EQ(zuvo_peek_byte(f, 5), (uint8_t)35);
    zuvo_file_skip(f, 40); // beyond the buffered bytes: ignored once more than held
    zuvo_file_skip(f, 32769);
    // The oversized skip is dropped whole, not cut down to what is held, so the stream still
    // stands at byte 40, whose value is 280 modulo 256, or 24.
    EXPECT_EQ(zuvo_get_byte(f), (uint8_t)(40 * 7));
    zuvo_fclose(f);
}

TEST(ZuvoFileTest, CopiesIntoADescriptor)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    ZUVOFile *f = zuvo_test_input({1, 2, 3, 4, 5});
    EXPECT_EQ(zuvo_get_byte(f), 1);
    EXPECT_EQ(zuvo_file_get_to_fd(f, p[1], 3), 0);
    uint8_t got[3] = {};
    EXPECT_EQ(read(p[0], got, 3), 3);
    EXPECT_EQ(got[0], 2);
    EXPECT_EQ(got[2], 4);
    EXPECT_EQ(zuvo_file_get_to_fd(f, p[1], 5), -EIO); // the stream ends early
    close(p[0]);
    // A length of 0 succeeds even though the stream has already failed and the pipe has no reader
    // left: nothing is read or written.
    EXPECT_EQ(zuvo_file_get_to_fd(f, p[1], 0), 0);
    zuvo_fclose(f);
    close(p[1]);

    // A failed write gives its errno.
    ZUVOFile *g = zuvo_test_input({1, 2});
    EXPECT_EQ(zuvo_file_get_to_fd(g, -1, 2), -EBADF);
    zuvo_fclose(g);
}

TEST(ZuvoFileTest, PositionedTransfersAndOffsets)
{
    TestMemFile *ioc = mem_file_new();
    ZUVOFile *f = zuvo_file_new_output(ZIO_CHANNEL(ioc));
    ASSERT_TRUE(zuvo_file_is_seekable(f));
    zuvo_put_be32(f, 0x01020304);
    EXPECT_EQ(zuvo_get_offset(f), 4);
    static const uint8_t tail[2] = {0xee, 0xff};
    // Lands at 10 while the stream's own position stays at 4. After the byte at 6 the file holds 1
    // to 4, two zeros, 0x66, three zeros, 0xee and 0xff.
    zuvo_put_buffer_at(f, tail, 2, 10);
    zuvo_set_offset(f, 6, SEEK_SET);
    zuvo_put_byte(f, 0x66);
    EXPECT_EQ(zuvo_get_offset(f), 7);
    EXPECT_EQ(zuvo_file_get_error(f), 0);

    ZUVOFile *in = zuvo_file_get_return_path(f);
    uint8_t buf[12] = {};
    EXPECT_EQ(zuvo_get_buffer_at(in, buf, 12, 0, &error_abort), 12u);
    EXPECT_EQ(buf[3], 4);
    EXPECT_EQ(buf[6], 0x66);
    EXPECT_EQ(buf[11], 0xff);
    zuvo_set_offset(in, 10, SEEK_SET);
    EXPECT_EQ(zuvo_get_be16(in), 0xeeffu);
    Error *err = nullptr;
    EXPECT_EQ(zuvo_get_buffer_at(in, buf, 4, 100, &err), 0u); // past the end
    ASSERT_NE(err, nullptr);
    error_free(err);
    // An Error pointer must be null before it is handed to another call that may set it.
    err = nullptr;

    zuvo_get_byte(in); // end of the file: the stream fails
    EXPECT_EQ(zuvo_get_buffer_at(in, buf, 1, 0, &err), 0u);
    ASSERT_NE(err, nullptr);
    EXPECT_STREQ(error_get_pretty(err), "Cannot read from file: stream is in error state -5");
    error_free(err);
    zuvo_fclose(in);
    zuvo_fclose(f);
    object_unref(OBJECT(ioc));
}

TEST(ZuvoFileTest, DescriptorPassing)
{
    // Without the feature: a clear failure.
    {
        Recorder r(true);
        int fd = -1;
        testing::internal::CaptureStderr();
        EXPECT_EQ(zuvo_file_get_fd(r.f, &fd), -1);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(zuvo_file_get_error(r.f), -EIO);
        EXPECT_EQ(zuvo_test_error_text(r.f), "test-recording-channel does not support fd passing");
    }
    // With it: the descriptor that came with the service byte, in order.
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    {
        Recorder r(true, true);
        // One chunk of four bytes carries both descriptors. Each zuvo_file_get_fd takes one
        // service byte, a space, and the next descriptor in arrival order; the third call meets
        // 'x', code 120, and fails on the byte itself.
        r.ioc->input->push_back({{' ', ' ', 'x', ' '}, {p[0], p[1]}});
        int fd = -1;
        EXPECT_EQ(zuvo_file_get_fd(r.f, &fd), 0);
        EXPECT_EQ(fd, p[0]);
        EXPECT_EQ(zuvo_file_get_fd(r.f, &fd), 0);
        EXPECT_EQ(fd, p[1]);
        testing::internal::CaptureStderr();
        EXPECT_EQ(zuvo_file_get_fd(r.f, &fd), -1);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(zuvo_test_error_text(r.f),
                  "test-recording-channel unexpected service byte: 120(x)");
    }
    {
        Recorder r(true, true);
        r.ioc->input->push_back({{' '}, {}});
        int fd = -1;
        testing::internal::CaptureStderr();
        EXPECT_EQ(zuvo_file_get_fd(r.f, &fd), -1);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(zuvo_test_error_text(r.f), "test-recording-channel no FD come with service byte");
    }
    // One never claimed is closed at the end, with a warning.
    int q[2];
    ASSERT_EQ(pipe(q), 0);
    {
        Recorder r(true, true);
        r.ioc->input->push_back({{7}, {q[0]}});
        // An ordinary read also collects the descriptors that come with its bytes, and the stream
        // then owns them until they are claimed. After the close, fcntl on q[0] fails, so only
        // q[1] is left to close.
        EXPECT_EQ(zuvo_get_byte(r.f), 7);
        testing::internal::CaptureStderr();
        zuvo_fclose(r.f);
        r.f = nullptr;
        std::string log = testing::internal::GetCapturedStderr();
        EXPECT_NE(
            log.find("zuvo_fclose: received fd " + std::to_string(q[0]) + " was never claimed"),
            std::string::npos)
            << log;
    }
    EXPECT_EQ(fcntl(q[0], F_GETFD), -1);
    close(q[1]);
}

TEST(ZuvoFileTest, ReturnPathOfASocketPairAndShutdownFromAnotherThread)
{
    int sv[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    zuvo_test_stream_types();
    ZIOChannelSocket *a = zio_channel_socket_new_fd(sv[0], &error_abort);
    ZIOChannelSocket *b = zio_channel_socket_new_fd(sv[1], &error_abort);
    ZUVOFile *a_out = zuvo_file_new_output(ZIO_CHANNEL(a));
    ZUVOFile *b_in = zuvo_file_new_input(ZIO_CHANNEL(b));
    ZUVOFile *b_back = zuvo_file_get_return_path(b_in);
    ZUVOFile *a_back = zuvo_file_get_return_path(a_out);

    zuvo_put_be32(a_out, 0xcafe0001);
    // Without this flush the four bytes would stay in a_out's buffer and the read on the other end
    // would wait for them without end.
    zuvo_fflush(a_out);
    EXPECT_EQ(zuvo_get_be32(b_in), 0xcafe0001u);
    zuvo_put_be16(b_back, 0xbeef);
    zuvo_fflush(b_back);
    EXPECT_EQ(zuvo_get_be16(a_back), 0xbeefu);

    // A read that waits for data ends once another thread shuts it down.
    auto blocked = std::async(std::launch::async, [&] { return zuvo_get_byte(a_back); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(zuvo_file_shutdown(a_back), 0);
    ASSERT_EQ(blocked.wait_for(std::chrono::seconds(1)), std::future_status::ready);
    EXPECT_EQ(blocked.get(), 0);
    EXPECT_EQ(zuvo_file_get_error(a_back), -EIO);

    // A channel that cannot shut down says so, but the stream still fails.
    ZUVOFile *buf_in = zuvo_test_input({1});
    EXPECT_EQ(zuvo_file_shutdown(buf_in), -ENOSYS);
    // The channel still has the byte 1 to give, but the shutdown has already put the stream in
    // error, so the read yields 0.
    EXPECT_EQ(zuvo_get_byte(buf_in), 0);
    zuvo_fclose(buf_in);

    EXPECT_TRUE(zuvo_file_set_blocking(a_out, true, &error_abort));
    for (ZUVOFile *f : {a_back, b_back, b_in, a_out}) {
        zuvo_fclose(f);
    }
    object_unref(OBJECT(a));
    object_unref(OBJECT(b));
}

// Held output: nothing reaches the channel until the hold ends, then the
// same bytes in the same order (copies of the pieces written in place, which
// may change after the hold), and the byte counts go on as without it.
TEST(ZuvoFileTest, HeldOutputIsWrittenOnlyWhenSentAndInOrder)
{
    static uint8_t pages[2000][256];
    std::vector<uint8_t> want;
    Recorder r;
    zuvo_put_byte(r.f, 0x11); // buffered before the hold: sent with it
    want.push_back(0x11);
    zuvo_file_hold_output(r.f);
    uint64_t before = zuvo_file_transferred(r.f);
    // Far more pieces than the vector has entries, so flushes happen.
    for (int i = 0; i < 2000; i++) {
        memset(pages[i], i & 0xff, sizeof(pages[i]));
        zuvo_put_be32(r.f, (unsigned)i);
        for (int k = 0; k < 4; k++) {
            want.push_back((uint8_t)(i >> (24 - 8 * k)));
        }
        zuvo_put_buffer_async(r.f, pages[i], sizeof(pages[i]), false);
        want.insert(want.end(), pages[i], pages[i] + sizeof(pages[i]));
        if (i == 0) {
            zuvo_fflush(r.f);
            // Until a flush the stream has just a pointer to the page; the flush copies it into
            // the hold. Changed before the flush, the page would go out as 0xaa.
            memset(pages[0], 0xaa, sizeof(pages[0])); // after its flush: the copy counts
        }
    }
    zuvo_fflush(r.f);
    EXPECT_TRUE(r.writes().empty());
    // The count rises when bytes are put, not when they reach the channel: 2000 rounds of 260
    // bytes give 520000. The byte put before the hold was counted in before already, yet it is
    // still pending, hence the difference of one between the two checks. Sending must not count
    // anything again.
    EXPECT_EQ(zuvo_file_transferred(r.f) - before, want.size() - 1);
    EXPECT_EQ(zuvo_file_pending(r.f), want.size());
    EXPECT_EQ(zuvo_file_send_held(r.f), 0);
    std::vector<uint8_t> got;
    for (const RecordedWrite &w : r.writes()) {
        got.insert(got.end(), w.bytes.begin(), w.bytes.end());
    }
    EXPECT_EQ(got, want);
    EXPECT_EQ(zuvo_file_pending(r.f), 0u);
    EXPECT_EQ(zuvo_file_transferred(r.f) - before, want.size() - 1);

    // The hold has ended: a flush writes again.
    size_t writes = r.writes().size();
    zuvo_put_byte(r.f, 0x22);
    zuvo_fflush(r.f);
    EXPECT_EQ(r.writes().size(), writes + 1);
}

// Positioned transfers and a close write what is held first; a dropped hold
// writes nothing of it; a failed send is the stream's error.
TEST(ZuvoFileTest, HeldOutputBeforePositionedWritesAtCloseAndWhenDroppedOrFailed)
{
    TestMemFile *ioc = mem_file_new();
    ZUVOFile *f = zuvo_file_new_output(ZIO_CHANNEL(ioc));
    zuvo_file_hold_output(f);
    zuvo_put_be32(f, 0x01020304);
    EXPECT_TRUE(ioc->data->empty());
    static const uint8_t tail[2] = {0xee, 0xff};
    zuvo_put_buffer_at(f, tail, 2, 6);
    // The four held bytes go out first, at position 0, and then the tail at 6, which leaves zeros
    // at 4 and 5. The hold itself goes on.
    EXPECT_EQ(*ioc->data, (std::vector<uint8_t>{1, 2, 3, 4, 0, 0, 0xee, 0xff}));
    zuvo_put_byte(f, 0x55); // still held
    EXPECT_EQ(ioc->data->size(), 8u);
    // Asking for the offset also writes what is held, because the position only moves with a
    // write. The byte 0x55 replaces the zero at 4 and the position becomes 5.
    EXPECT_EQ(zuvo_get_offset(f), 5);
    EXPECT_EQ((*ioc->data)[4], 0x55);
    zuvo_put_byte(f, 0x66);
    zuvo_fclose(f);
    EXPECT_EQ((*ioc->data)[5], 0x66);
    object_unref(OBJECT(ioc));

    {
        Recorder r;
        zuvo_put_byte(r.f, 1);
        zuvo_file_hold_output(r.f);
        // Larger than the stream's 32768-byte buffer, so part of it has moved into the hold when
        // the drop comes. The drop has to cover that part, the rest still in the buffer, and the
        // byte put before the hold began.
        std::vector<uint8_t> big(40000, 7);
        zuvo_put_buffer(r.f, big.data(), big.size());
        zuvo_file_drop_held(r.f);
        zuvo_put_byte(r.f, 2);
        zuvo_fflush(r.f);
        ASSERT_EQ(r.writes().size(), 1u);
        EXPECT_EQ(r.writes()[0].bytes, std::vector<uint8_t>{2});
    }
    {
        Recorder r;
        zuvo_file_hold_output(r.f);
        zuvo_put_byte(r.f, 1);
        r.ioc->fail_writes = true;
        EXPECT_EQ(zuvo_fflush(r.f), 0); // only copied
        // With output held, a flush cannot notice a broken channel. The send is the first real
        // write, so its result has to be checked.
        EXPECT_EQ(zuvo_file_send_held(r.f), -EIO);
        EXPECT_EQ(zuvo_file_get_error(r.f), -EIO);
    }
}

// A hold keeps at most its limit: the flush that reaches it writes what is
// held, in order, and the hold goes on for what follows.
TEST(ZuvoFileTest, AHoldPastItsLimitWritesWhatItKept)
{
    static uint8_t chunk[1024 * 1024];
    Recorder r;
    zuvo_file_hold_output(r.f);
    // The limit must be a whole number of these 1 MiB chunks: the division rounds down, and with a
    // remainder the loop would end below the limit with nothing written. Reusing chunk in each
    // round works because zuvo_put_buffer copies it.
    size_t chunks = ZUVO_FILE_HOLD_LIMIT / sizeof(chunk);
    for (size_t i = 0; i < chunks; i++) {
        chunk[0] = (uint8_t)i;
        zuvo_put_buffer(r.f, chunk, sizeof(chunk));
        zuvo_fflush(r.f);
    }
    // The limit reached: everything so far is out, none of it lost.
    size_t out = 0;
    for (const RecordedWrite &w : r.writes()) {
        out += w.bytes.size();
    }
    EXPECT_EQ(out, chunks * sizeof(chunk));
    ASSERT_FALSE(r.writes().empty());
    EXPECT_EQ(r.writes()[0].bytes[0], 0);
    // After it, held again until the send.
    size_t writes = r.writes().size();
    zuvo_put_byte(r.f, 0x77);
    zuvo_fflush(r.f);
    EXPECT_EQ(r.writes().size(), writes);
    EXPECT_EQ(zuvo_file_send_held(r.f), 0);
    // Exactly one write with the one new byte: what the limit pushed out earlier must not be sent
    // again.
    ASSERT_EQ(r.writes().size(), writes + 1);
    EXPECT_EQ(r.writes().back().bytes, std::vector<uint8_t>{0x77});
}
