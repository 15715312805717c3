// The channel base: end-of-stream results of the whole-transfer reads,
// every refusal of the generic calls, the positioned loops over a kind that
// moves a few bytes per call, write-all into a slow python3 reader from a
// coroutine and from a plain thread, coroutine waits in two I/O threads,
// interrupting a read wait, and the waits' assertions.
#include "io-test.h"

#include <atomic>
#include <thread>

#include "backends/iothread.h"
#include "io/channel-file.h"
#include "io/channel-null.h"
#include "util/atomic.h"
#include "util/coroutine.h"
#include "util/iov.h"
#include "zom/zom-test-util.h"

namespace {

// ---- A test kind: 64 bytes of memory, at most 3 bytes per call ----

#define TYPE_TEST_MEM_CHANNEL "test-zio-channel-mem"

struct TestMemChannel {
    ZIOChannel parent;
    uint8_t data[64];
    off_t pos;
    int calls;
};

constexpr size_t kMemStep = 3;

size_t mem_span(const TestMemChannel *m, off_t offset, size_t want)
{
    if (offset >= off_t(sizeof(m->data))) {
        return 0;
    }
    return MIN(MIN(want, kMemStep), sizeof(m->data) - size_t(offset));
}

ssize_t mem_preadv(ZIOChannel *ioc, const struct iovec *iov, size_t niov, off_t offset, Error **)
{
    auto *m = reinterpret_cast<TestMemChannel *>(ioc);
    m->calls++;
    size_t n = mem_span(m, offset, iov_size(iov, unsigned(niov)));
    return ssize_t(iov_from_buf(iov, unsigned(niov), 0, m->data + offset, n));
}

ssize_t mem_pwritev(ZIOChannel *ioc, const struct iovec *iov, size_t niov, off_t offset, Error **)
{
    auto *m = reinterpret_cast<TestMemChannel *>(ioc);
    m->calls++;
    size_t n = mem_span(m, offset, iov_size(iov, unsigned(niov)));
    return ssize_t(iov_to_buf(iov, unsigned(niov), 0, m->data + offset, n));
}

ssize_t mem_readv(ZIOChannel *ioc, const struct iovec *iov, size_t niov, int **, size_t *, int,
                  Error **errp)
{
    auto *m = reinterpret_cast<TestMemChannel *>(ioc);
    ssize_t n = mem_preadv(ioc, iov, niov, m->pos, errp);
    m->pos += n;
    return n;
}

ssize_t mem_writev(ZIOChannel *ioc, const struct iovec *iov, size_t niov, int *, size_t, int,
                   Error **errp)
{
    auto *m = reinterpret_cast<TestMemChannel *>(ioc);
    ssize_t n = mem_pwritev(ioc, iov, niov, m->pos, errp);
    m->pos += n;
    return n;
}

void mem_class_init(ObjectClass *klass, const void *)
{
    ZIOChannelClass *k = ZIO_CHANNEL_CLASS(klass);
    k->io_readv = mem_readv;
    k->io_writev = mem_writev;
    k->io_preadv = mem_preadv;
    k->io_pwritev = mem_pwritev;
}

TestMemChannel *mem_channel_new(bool seekable, bool fd_pass = false)
{
    static const TypeInfo info = {
        .name = TYPE_TEST_MEM_CHANNEL,
        .parent = TYPE_ZIO_CHANNEL,
        .instance_size = sizeof(TestMemChannel),
        .class_size = sizeof(ZIOChannelClass),
        .class_init = mem_class_init,
    };
    zom_test_register_static_once(&info);
    auto *m = reinterpret_cast<TestMemChannel *>(object_new(TYPE_TEST_MEM_CHANNEL));
    if (seekable) {
        zio_channel_set_feature(ZIO_CHANNEL(m), ZIO_CHANNEL_FEATURE_SEEKABLE);
    }
    if (fd_pass) {
        zio_channel_set_feature(ZIO_CHANNEL(m), ZIO_CHANNEL_FEATURE_FD_PASS);
    }
    return m;
}

using ChannelTest = IoTest;

// ---- End of stream ----

enum class ReadForm { ReadAll, ReadAllEof, ReadvAll, ReadvAllEof };

struct EofCase {
    ReadForm form;
    size_t sent; // of 10 bytes wanted
    int result;
    const char *error;
};

constexpr const char *kEarlyEof = "Unexpected end-of-file before all data were read";

const EofCase kEofCases[] = {
    {ReadForm::ReadAll, 0, -1, kEarlyEof},  {ReadForm::ReadAllEof, 0, 0, ""},
    {ReadForm::ReadvAll, 0, -1, kEarlyEof}, {ReadForm::ReadvAllEof, 0, 0, ""},
    {ReadForm::ReadAll, 1, -1, kEarlyEof},  {ReadForm::ReadAllEof, 1, -1, kEarlyEof},
    {ReadForm::ReadvAll, 1, -1, kEarlyEof}, {ReadForm::ReadvAllEof, 1, -1, kEarlyEof},
    {ReadForm::ReadAll, 10, 0, ""},         {ReadForm::ReadAllEof, 10, 1, ""},
    {ReadForm::ReadvAll, 10, 0, ""},        {ReadForm::ReadvAllEof, 10, 1, ""},
};

TEST_F(ChannelTest, EndOfStreamTable)
{
    for (const EofCase &c : kEofCases) {
        ChannelPair p;
        char out[10] = {'0', '1', '2', '3', '4', '5', '6', '7', '8', '9'};
        ASSERT_EQ(zio_channel_write_all(ZIO_CHANNEL(p.b), out, c.sent, &error_abort), 0);
        ASSERT_EQ(zio_channel_shutdown(ZIO_CHANNEL(p.b), ZIO_CHANNEL_SHUTDOWN_WRITE, nullptr), 0);

        char in[10] = {};
        // The vectored forms split the ten bytes unevenly over two elements.
        struct iovec iov[2] = {{in, 7}, {in + 7, 3}};
        Error *err = nullptr;
        int r = 0;
        ZIOChannel *ioc = ZIO_CHANNEL(p.a);
        switch (c.form) {
        case ReadForm::ReadAll:
            r = zio_channel_read_all(ioc, in, sizeof(in), &err);
            break;
        case ReadForm::ReadAllEof:
            r = zio_channel_read_all_eof(ioc, in, sizeof(in), &err);
            break;
        case ReadForm::ReadvAll:
            r = zio_channel_readv_all(ioc, iov, 2, &err);
            break;
        case ReadForm::ReadvAllEof:
            r = zio_channel_readv_all_eof(ioc, iov, 2, &err);
            break;
        }
        SCOPED_TRACE(testing::Message() << "form " << int(c.form) << " sent " << c.sent);
        EXPECT_EQ(r, c.result);
        EXPECT_EQ(take_error(&err), c.error);
        if (c.sent == 10) {
            EXPECT_EQ(memcmp(in, out, 10), 0);
        }
    }
}

// ---- Refusals ----

struct Refusal {
    const char *what;
    std::function<int64_t(Error **)> call;
    int64_t result;
    const char *message;
};

TEST_F(ChannelTest, EveryRefusalText)
{
    ChannelPair p;
    ZIOChannel *sock = ZIO_CHANNEL(p.a);
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    close(pipefd[1]);
    ZIOChannel *file = ZIO_CHANNEL(zio_channel_file_new_fd(pipefd[0]));
    TestMemChannel *plain = mem_channel_new(false);
    TestMemChannel *fdpass = mem_channel_new(true, true);
    char buf[4] = {};
    struct iovec iov = {buf, sizeof(buf)};
    int fds[1] = {0};
    int *rfds = nullptr;
    size_t nrfds = 0;
    unsigned int pid = 0;

    const Refusal cases[] = {
        {"readv_full with descriptors",
         [&](Error **e) { return zio_channel_readv_full(sock, &iov, 1, &rfds, &nrfds, 0, e); }, -1,
         "Channel does not support file descriptor passing: Invalid argument"},
        {"readv_full with a count only",
         [&](Error **e) { return zio_channel_readv_full(sock, &iov, 1, nullptr, &nrfds, 0, e); },
         -1, "Channel does not support file descriptor passing: Invalid argument"},
        {"writev_full with descriptors",
         [&](Error **e) { return zio_channel_writev_full(sock, &iov, 1, fds, 1, 0, e); }, -1,
         "Channel does not support file descriptor passing: Invalid argument"},
        {"zero copy with descriptors",
         [&](Error **e) {
             return zio_channel_writev_full(ZIO_CHANNEL(fdpass), &iov, 1, fds, 1,
                                            ZIO_CHANNEL_WRITE_FLAG_ZERO_COPY, e);
         },
         -1, "Zero Copy does not support file descriptor passing: Invalid argument"},
        {"zero copy unavailable",
         [&](Error **e) {
             return zio_channel_writev_full(sock, &iov, 1, nullptr, 0,
                                            ZIO_CHANNEL_WRITE_FLAG_ZERO_COPY, e);
         },
         -1, "Requested Zero Copy feature is not available: Invalid argument"},
        {"peek on an adopted socket",
         [&](Error **e) {
             return zio_channel_readv_full(sock, &iov, 1, nullptr, nullptr,
                                           ZIO_CHANNEL_READ_FLAG_MSG_PEEK, e);
         },
         -1, "Channel does not support peek read: Invalid argument"},
        {"pwritev on a file", [&](Error **e) { return zio_channel_pwritev(file, &iov, 1, 0, e); },
         -1, "Channel does not support pwritev"},
        {"preadv on a file", [&](Error **e) { return zio_channel_preadv(file, &iov, 1, 0, e); }, -1,
         "Channel does not support preadv"},
        {"preadv not seekable",
         [&](Error **e) { return zio_channel_preadv(ZIO_CHANNEL(plain), &iov, 1, 0, e); }, -1,
         "Requested channel is not seekable: Invalid argument"},
        {"pwritev not seekable",
         [&](Error **e) { return zio_channel_pwritev(ZIO_CHANNEL(plain), &iov, 1, 0, e); }, -1,
         "Requested channel is not seekable: Invalid argument"},
        // (File channels have a shutdown: channel-kinds-test.)
        {"shutdown of a channel without one",
         [&](Error **e) {
             return zio_channel_shutdown(ZIO_CHANNEL(plain), ZIO_CHANNEL_SHUTDOWN_BOTH, e);
         },
         -1, "Data path shutdown not supported"},
        {"seek on a socket", [&](Error **e) { return zio_channel_io_seek(sock, 0, SEEK_SET, e); },
         -1, "Channel does not support random access"},
        {"peer pid of a file", [&](Error **e) { return zio_channel_get_peerpid(file, &pid, e); },
         -1, "Channel does not support peer pid"},
        {"peer pid of a socket", [&](Error **e) { return zio_channel_get_peerpid(sock, &pid, e); },
         -1, "Unsupported feature"},
        {"flush without zero copy", [&](Error **e) { return zio_channel_flush(sock, e); }, 0, ""},
        {"read_all at end of stream",
         [&](Error **e) { return zio_channel_read_all(file, buf, sizeof(buf), e); }, -1, kEarlyEof},
    };
    for (const Refusal &c : cases) {
        Error *err = nullptr;
        EXPECT_EQ(c.call(&err), c.result) << c.what;
        EXPECT_EQ(take_error(&err), c.message) << c.what;
    }
    EXPECT_EQ(pid, UINT_MAX);
    // A refused write moved nothing.
    EXPECT_EQ(plain->calls, 0);
    EXPECT_EQ(fdpass->calls, 0);

    object_unref(OBJECT(file));
    object_unref(OBJECT(plain));
    object_unref(OBJECT(fdpass));
}

// ---- Positioned loops ----

TEST_F(ChannelTest, PositionedLoopsAdvanceTheOffsetAcrossShortTransfers)
{
    TestMemChannel *m = mem_channel_new(true);
    std::vector<uint8_t> src = pattern_bytes(20);
    struct iovec w[2] = {{src.data(), 8}, {src.data() + 8, 12}};
    ASSERT_EQ(zio_channel_pwritev_all(ZIO_CHANNEL(m), w, 2, 30, &error_abort), 0);
    EXPECT_EQ(memcmp(m->data + 30, src.data(), 20), 0);
    EXPECT_EQ(m->calls, 7); // 20 bytes, 3 at a time

    uint8_t back[20] = {};
    EXPECT_EQ(zio_channel_pread_all_eof(ZIO_CHANNEL(m), reinterpret_cast<char *>(back), 20, 30,
                                        &error_abort),
              1);
    EXPECT_EQ(memcmp(back, src.data(), 20), 0);

    // End of data: before any byte, and after some.
    Error *err = nullptr;
    EXPECT_EQ(
        zio_channel_pread_all_eof(ZIO_CHANNEL(m), reinterpret_cast<char *>(back), 4, 64, &err), 0);
    EXPECT_EQ(take_error(&err), "");
    EXPECT_EQ(zio_channel_pread_all(ZIO_CHANNEL(m), reinterpret_cast<char *>(back), 4, 64, &err),
              -1);
    EXPECT_EQ(take_error(&err), kEarlyEof);
    EXPECT_EQ(
        zio_channel_pread_all_eof(ZIO_CHANNEL(m), reinterpret_cast<char *>(back), 10, 60, &err),
        -1);
    EXPECT_EQ(take_error(&err), kEarlyEof);
    object_unref(OBJECT(m));
}

TEST_F(ChannelTest, EmptyWriteCallsNothingAndWatchesCarryTheName)
{
    TestMemChannel *m = mem_channel_new(false);
    EXPECT_EQ(zio_channel_writev_all(ZIO_CHANNEL(m), nullptr, 0, &error_abort), 0);
    EXPECT_EQ(m->calls, 0);
    object_unref(OBJECT(m));

    ZIOChannel *null = ZIO_CHANNEL(zio_channel_null_new());
    zio_channel_set_name(null, "first");
    zio_channel_set_name(null, "chan-name");
    GSource *src = zio_channel_create_watch(null, G_IO_IN);
    EXPECT_STREQ(g_source_get_name(src), "chan-name");
    g_source_unref(src);
    object_unref(OBJECT(null));
}

// ---- Write-all into a slow reader ----

// Accepts one connection with a small receive buffer, reads 4 KiB per
// millisecond and prints the byte count and SHA-256 of what it got.
const char *const kSlowReader = R"PY(
import hashlib, socket, sys, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
s.bind(("127.0.0.1", 0))
s.listen(1)
s.settimeout(60)  # never outlive a test that went away
print(s.getsockname()[1], flush=True)
c, _ = s.accept()
h = hashlib.sha256()
n = 0
while True:
    d = c.recv(4096)
    if not d:
        break
    h.update(d)
    n += len(d)
    time.sleep(0.001)
print(n, h.hexdigest(), flush=True)
)PY";

constexpr size_t kSlowBytes = 1 << 20;

ZIOChannelSocket *connect_loopback(const std::string &port)
{
    SocketAddress addr = {};
    addr.type = SOCKET_ADDRESS_TYPE_INET;
    addr.u.inet.host = const_cast<char *>("127.0.0.1");
    addr.u.inet.port = const_cast<char *>(port.c_str());
    ZIOChannelSocket *sioc = zio_channel_socket_new();
    EXPECT_EQ(zio_channel_socket_connect_sync(sioc, &addr, &error_abort), 0);
    zio_channel_socket_set_send_buffer(sioc, 4096, &error_abort);
    EXPECT_TRUE(zio_channel_set_blocking(ZIO_CHANNEL(sioc), false, &error_abort));
    return sioc;
}

struct WriteAllJob {
    ZIOChannel *ioc = nullptr;
    struct iovec iov[3] = {};
    int result = 1;
    bool done = false;
};

void write_all_job(WriteAllJob *job)
{
    job->result = zio_channel_writev_all(job->ioc, job->iov, 3, &error_abort);
    zio_channel_shutdown(job->ioc, ZIO_CHANNEL_SHUTDOWN_WRITE, &error_abort);
    zatomic_set(&job->done, true);
}

void coroutine_fn write_all_entry(void *opaque)
{
    write_all_job(static_cast<WriteAllJob *>(opaque));
}

TEST_F(ChannelTest, WriteAllIntoSlowPeerDeliversEachByteOnceInOrder)
{
    std::vector<uint8_t> data = pattern_bytes(kSlowBytes, 7);
    std::string expect = std::to_string(kSlowBytes) + " " + sha256_hex(data.data(), data.size());

    for (bool in_coroutine : {true, false}) {
        SCOPED_TRACE(in_coroutine ? "coroutine" : "plain thread");
        PyPeer peer(kSlowReader);
        std::string port = peer.line();
        ASSERT_FALSE(port.empty());
        ZIOChannelSocket *sioc = connect_loopback(port);

        WriteAllJob job;
        job.ioc = ZIO_CHANNEL(sioc);
        job.iov[0] = {data.data(), 1000};
        job.iov[1] = {data.data() + 1000, 300000};
        job.iov[2] = {data.data() + 301000, kSlowBytes - 301000};
        struct iovec saved[3];
        memcpy(saved, job.iov, sizeof(saved));

        if (in_coroutine) {
            Coroutine *co = zuvo_coroutine_create(write_all_entry, &job);
            zuvo_coroutine_enter(co);
            EXPECT_TRUE(run_until([&] { return zatomic_read(&job.done); }));
        } else {
            // Outside any coroutine the writer blocks in a private loop.
            BzlReleased unlocked;
            std::thread writer([&] { write_all_job(&job); });
            writer.join();
        }
        EXPECT_EQ(job.result, 0);
        EXPECT_EQ(memcmp(saved, job.iov, sizeof(saved)), 0);
        EXPECT_EQ(peer.line(), expect);
        EXPECT_EQ(peer.wait(), 0);
        object_unref(OBJECT(sioc));
    }
}

// ---- Coroutine waits ----

struct Waiter {
    ZIOChannel *ioc = nullptr;
    GIOCondition cond = G_IO_IN;
    int woken = 0;
};

void coroutine_fn wait_entry(void *opaque)
{
    auto *w = static_cast<Waiter *>(opaque);
    zio_channel_yield(w->ioc, w->cond);
    zatomic_inc(&w->woken);
}

// Makes A's sending side full; the bytes it took.
size_t fill_send_side(ZIOChannel *a)
{
    static char chunk[65536];
    size_t total = 0;
    for (;;) {
        ssize_t n = zio_channel_write(a, chunk, sizeof(chunk), &error_abort);
        if (n == ZIO_CHANNEL_ERR_BLOCK) {
            return total;
        }
        total += size_t(n);
    }
}

TEST_F(ChannelTest, ReadAndWriteWaitsInTwoIOThreadsBothWake)
{
    IOThread *t1 = iothread_create("io-wait-read", &error_abort);
    IOThread *t2 = iothread_create("io-wait-write", &error_abort);
    ChannelPair p;
    ZIOChannel *a = ZIO_CHANNEL(p.a);
    zio_channel_set_follow_coroutine_ctx(a, true);
    ASSERT_TRUE(zio_channel_set_blocking(a, false, &error_abort));
    size_t filled = fill_send_side(a);
    ASSERT_GT(filled, 0u);

    Waiter reader{a, G_IO_IN, 0}, writer{a, G_IO_OUT, 0};
    aio_co_enter(iothread_get_aio_context(t1), zuvo_coroutine_create(wait_entry, &reader));
    ASSERT_TRUE(run_until([&] { return zatomic_read(&a->read_coroutine) != nullptr; }));
    aio_co_enter(iothread_get_aio_context(t2), zuvo_coroutine_create(wait_entry, &writer));
    ASSERT_TRUE(run_until([&] { return zatomic_read(&a->write_coroutine) != nullptr; }));
    EXPECT_EQ(a->read_ctx, iothread_get_aio_context(t1));
    EXPECT_EQ(a->write_ctx, iothread_get_aio_context(t2));

    // Drain the peer side (A becomes writable), then give A something to read.
    std::vector<char> sink(filled);
    ASSERT_EQ(zio_channel_read_all(ZIO_CHANNEL(p.b), sink.data(), filled, &error_abort), 0);
    ASSERT_EQ(zio_channel_write_all(ZIO_CHANNEL(p.b), "x", 1, &error_abort), 0);

    EXPECT_TRUE(run_until([&] {
        return zatomic_read(&reader.woken) == 1 && zatomic_read(&writer.woken) == 1;
    })) << "read woken "
        << reader.woken << ", write woken " << writer.woken;
    iothread_destroy(t1);
    iothread_destroy(t2);
}

TEST_F(ChannelTest, WakeReadInterruptsTheReadWaitOnce)
{
    ChannelPair p;
    ZIOChannel *a = ZIO_CHANNEL(p.a);
    Waiter reader{a, G_IO_IN, 0};
    zuvo_coroutine_enter(zuvo_coroutine_create(wait_entry, &reader));
    ASSERT_EQ(reader.woken, 0);
    ASSERT_NE(a->read_coroutine, nullptr);

    zio_channel_wake_read(a);
    EXPECT_EQ(reader.woken, 1);
    EXPECT_EQ(a->read_coroutine, nullptr);
    zio_channel_wake_read(a); // nobody waits: nothing happens
    // Readiness afterwards reaches no handler any more.
    ASSERT_EQ(zio_channel_write_all(ZIO_CHANNEL(p.b), "x", 1, &error_abort), 0);
    for (int i = 0; i < 5; i++) {
        main_loop_wait(true);
    }
    EXPECT_EQ(reader.woken, 1);
}

TEST_F(ChannelTest, ReadinessWakesAParkedReaderInTheMainLoop)
{
    ChannelPair p;
    Waiter reader{ZIO_CHANNEL(p.a), G_IO_IN, 0};
    zuvo_coroutine_enter(zuvo_coroutine_create(wait_entry, &reader));
    EXPECT_EQ(p.a->parent.read_ctx, iohandler_get_aio_context());
    ASSERT_EQ(zio_channel_write_all(ZIO_CHANNEL(p.b), "x", 1, &error_abort), 0);
    EXPECT_TRUE(run_until([&] { return reader.woken == 1; }));
}

using ChannelDeathTest = ChannelTest;

TEST_F(ChannelDeathTest, YieldOnPriorityDataAborts)
{
    ChannelPair p;
    Waiter w{ZIO_CHANNEL(p.a), G_IO_PRI, 0};
    EXPECT_DEATH(zuvo_coroutine_enter(zuvo_coroutine_create(wait_entry, &w)),
                 "neither G_IO_IN nor G_IO_OUT");
}

TEST_F(ChannelDeathTest, TwoWaitersOnOneDirectionAbort)
{
    ChannelPair p;
    Waiter first{ZIO_CHANNEL(p.a), G_IO_IN, 0}, second{ZIO_CHANNEL(p.a), G_IO_IN, 0};
    EXPECT_DEATH(
        {
            zuvo_coroutine_enter(zuvo_coroutine_create(wait_entry, &first));
            zuvo_coroutine_enter(zuvo_coroutine_create(wait_entry, &second));
        },
        "already waits for reading");
    // The surviving parent still has its own first waiter to release.
    (void)first;
}

} // namespace
