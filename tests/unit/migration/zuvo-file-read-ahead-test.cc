// The input stream that a thread of its own reads ahead, over a real socket
// pair: bytes in order across buffer swaps whatever the read sizes, peeks up
// to the copy buffer's size across a swap, the end of the stream and a read
// failure only after the bytes before them (with the plain stream's codes
// and messages), back-pressure on the sender, closing while the thread
// waits, and a loader in a coroutine that yields and is woken.
#include "util/osdep.h"
#include "migration/zuvo-file.h"
#include "migration/stream-util.h"
#include "io/channel-socket.h"
#include "util/aio.h"
#include "util/atomic.h"
#include "util/coroutine.h"
#include "util/error.h"
#include "main-loop-util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <random>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace
{

// What a peek may see at most; the headroom the loader's tail moves into.
constexpr size_t kPeekMax = 32768;

std::vector<uint8_t> random_bytes(size_t n, uint32_t seed)
{
    std::mt19937 rng(seed);
    std::vector<uint8_t> b(n);
    for (auto &v : b) {
        v = uint8_t(rng());
    }
    return b;
}

// Waits until FD's receive queue is empty: every byte sent has been read.
void wait_drained(int fd)
{
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int queued = 1;
    while (ioctl(fd, FIONREAD, &queued) == 0 && queued > 0 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(queued, 0);
}

// Sends N bytes from P; false once the peer is gone.
bool send_all(int fd, const uint8_t *p, size_t n)
{
    while (n) {
        ssize_t sent = send(fd, p, n, MSG_NOSIGNAL);
        if (sent < 0 && errno == EINTR) {
            continue;
        }
        if (sent <= 0) {
            return false;
        }
        p += sent;
        n -= size_t(sent);
    }
    return true;
}

// Sends all of BYTES in pieces of random size; false once the peer is gone.
bool send_in_pieces(int fd, const std::vector<uint8_t> &bytes, uint32_t seed, size_t max_piece)
{
    std::mt19937 rng(seed);
    size_t at = 0;
    while (at < bytes.size()) {
        size_t n = std::min(bytes.size() - at, size_t(1 + rng() % max_piece));
        if (!send_all(fd, bytes.data() + at, n)) {
            return false;
        }
        at += n;
        if (rng() % 8 == 0) {
            // Let the reader catch up, so that some reads come back short.
            std::this_thread::yield();
        }
    }
    return true;
}

// A socket pair: the source end is a plain descriptor, the destination end a
// non-blocking channel read by a stream that reads ahead (or, for
// comparison, by the plain input stream).
struct SocketPairStream {
    int src = -1;
    ZIOChannelSocket *dst = nullptr;
    ZUVOFile *in = nullptr;

    // SENT_FIRST: bytes the source has sent before the stream exists (they
    // must fit the socket's buffers).
    explicit SocketPairStream(bool read_ahead = true,
                              const std::vector<uint8_t> *sent_first = nullptr)
    {
        int sv[2];
        EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        zuvo_test_stream_types();
        src = sv[0];
        if (sent_first) {
            int size = 1 << 20;
            EXPECT_EQ(setsockopt(src, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)), 0);
            EXPECT_TRUE(send_all(src, sent_first->data(), sent_first->size()));
        }
        dst = zio_channel_socket_new_fd(sv[1], &error_abort);
        EXPECT_TRUE(zio_channel_set_blocking(ZIO_CHANNEL(dst), false, &error_abort));
        in = read_ahead ? zuvo_file_new_input_read_ahead(ZIO_CHANNEL(dst))
                        : zuvo_file_new_input(ZIO_CHANNEL(dst));
    }
    ~SocketPairStream()
    {
        close_stream();
        object_unref(OBJECT(dst));
        close_source();
    }
    void close_stream()
    {
        if (in) {
            zuvo_fclose(in);
            in = nullptr;
        }
    }
    void close_source()
    {
        if (src >= 0) {
            close(src);
            src = -1;
        }
    }
};

// Reads EXPECTED from F with a random mix of every read the loaders use:
// bytes, big-endian values, copies small and large (past several buffers),
// in-place reads, and peeks up to kPeekMax at offsets, then skips.
void read_randomly(ZUVOFile *f, const std::vector<uint8_t> &expected, uint32_t seed)
{
    std::mt19937 rng(seed);
    size_t pos = 0;
    std::vector<uint8_t> got;
    while (pos < expected.size()) {
        size_t left = expected.size() - pos;
        switch (rng() % 6) {
        case 0:
            ASSERT_EQ(zuvo_get_byte(f), expected[pos]) << "at " << pos;
            pos++;
            break;
        case 1: {
            if (left < 4) {
                break;
            }
            uint32_t want = uint32_t(expected[pos]) << 24 | uint32_t(expected[pos + 1]) << 16 |
                            uint32_t(expected[pos + 2]) << 8 | expected[pos + 3];
            ASSERT_EQ(zuvo_get_be32(f), want) << "at " << pos;
            pos += 4;
            break;
        }
        case 2:
        case 3: {
            // Mostly page-sized and smaller, sometimes more than all the
            // buffers together hold.
            size_t n = rng() % 4 ? 1 + rng() % 9000 : 1 + rng() % (3 << 20);
            n = std::min(n, left);
            got.assign(n, 0);
            ASSERT_EQ(zuvo_get_buffer(f, got.data(), n), n) << "at " << pos;
            ASSERT_TRUE(std::equal(got.begin(), got.end(), expected.begin() + long(pos)))
                << n << " bytes at " << pos;
            pos += n;
            break;
        }
        case 4: {
            size_t n = std::min(size_t(1 + rng() % (kPeekMax - 1)), left);
            uint8_t scratch[64];
            uint8_t *p = n <= sizeof(scratch) ? scratch : nullptr;
            if (!p) {
                got.assign(n, 0);
                p = got.data();
            }
            uint8_t *src = p;
            ASSERT_EQ(zuvo_get_buffer_in_place(f, &src, n), n) << "at " << pos;
            ASSERT_EQ(memcmp(src, expected.data() + pos, n), 0) << n << " bytes at " << pos;
            pos += n;
            break;
        }
        case 5: {
            // Within the stream: a peek past its end would wait for the
            // sender's close.
            size_t offset = rng() % 2 ? 0 : rng() % std::min(kPeekMax, left);
            size_t size = 1 + rng() % std::min(kPeekMax - offset, left - offset);
            uint8_t *p = nullptr;
            size_t seen = zuvo_peek_buffer(f, &p, size, offset);
            ASSERT_EQ(seen, size) << "peek of " << size << " at +" << offset << " at " << pos;
            if (seen) {
                ASSERT_EQ(memcmp(p, expected.data() + pos + offset, seen), 0)
                    << "peek of " << size << " at +" << offset << " at " << pos;
            }
            if (offset == 0 && seen) {
                size_t skip = 1 + rng() % seen;
                zuvo_file_skip(f, int(skip));
                pos += skip;
            }
            break;
        }
        }
        ASSERT_EQ(zuvo_file_get_error(f), 0) << "at " << pos;
    }
}

TEST(ZuvoFileReadAhead, RandomReadsSeeEveryByteInOrderAcrossBufferSwaps)
{
    struct Case {
        size_t bytes;
        size_t max_piece;
        uint32_t seed;
    };
    // Small pieces make many short buffers (peeks then span several swaps);
    // large ones fill every buffer, so that the thread waits for the loader.
    const Case cases[] = {
        {1 << 20, 700, 1},
        {6 << 20, 300000, 2},
        {6 << 20, 64 << 10, 3},
        {3 << 20, 5000, 4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE("seed " + std::to_string(c.seed));
        SocketPairStream s;
        std::vector<uint8_t> bytes = random_bytes(c.bytes, c.seed);
        auto writer = std::async(std::launch::async, [&] {
            bool ok = send_in_pieces(s.src, bytes, c.seed, c.max_piece);
            // A loader that wants more than was sent fails instead of
            // waiting.
            shutdown(s.src, SHUT_WR);
            return ok;
        });
        read_randomly(s.in, bytes, c.seed * 7);
        EXPECT_TRUE(writer.get());
    }
}

// What a stream reports at its end: the value read there, the error code and
// its message.
struct EndSeen {
    int value;
    int error;
    std::string message;
};

TEST(ZuvoFileReadAhead, EndAndFailureComeAfterTheBytesBeforeThemAsThePlainStreamSaysThem)
{
    enum class End { kClosed, kReset };
    for (End end : {End::kClosed, End::kReset}) {
        EndSeen seen[2];
        for (bool read_ahead : {false, true}) {
            SCOPED_TRACE(std::string(end == End::kClosed ? "closed" : "reset") +
                         (read_ahead ? ", read ahead" : ", plain"));
            // Sent before the stream starts, so that the thread's first read
            // takes all of it: read as they came, pieces could fill every
            // buffer before the last one is read.
            std::vector<uint8_t> bytes = random_bytes(150000, 9);
            SocketPairStream s(read_ahead, &bytes);
            ZUVOFile *back = zuvo_file_get_return_path(s.in);
            if (end == End::kReset) {
                // A byte on the return path that the source never reads: its
                // close then resets the connection.
                zuvo_put_byte(back, 0x5a);
                EXPECT_EQ(zuvo_fflush(back), 0);
            }
            std::vector<uint8_t> got(bytes.size());
            if (read_ahead) {
                // The thread has read everything, then meets the end well
                // before the bytes are taken, so that a report ahead of them
                // would show.
                wait_drained(s.dst->fd);
                s.close_source();
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
                EXPECT_EQ(zuvo_get_buffer(s.in, got.data(), got.size()), got.size());
            } else {
                // The kernel drops what is queued when the connection is
                // reset: the plain stream takes every byte first.
                EXPECT_EQ(zuvo_get_buffer(s.in, got.data(), got.size()), got.size());
                s.close_source();
            }
            EXPECT_EQ(got, bytes);
            EXPECT_EQ(zuvo_file_get_error(s.in), 0);
            // Asking whether the stream ends here: a clean close is not an
            // error (yet), a reset is one.
            EXPECT_EQ(zuvo_file_at_end(s.in), end == End::kClosed);
            EXPECT_EQ(zuvo_file_get_error(s.in), end == End::kClosed ? 0 : -EIO);
            int v = zuvo_get_byte(s.in);
            seen[read_ahead] = {v, zuvo_file_get_error(s.in), zuvo_test_error_text(s.in)};
            // The return path closes the shared channel: the main stream's
            // thread ends first.
            zuvo_file_end_read_ahead(s.in);
            zuvo_fclose(back);
        }
        EXPECT_EQ(seen[1].value, 0);
        EXPECT_EQ(seen[1].error, -EIO);
        EXPECT_EQ(seen[1].value, seen[0].value);
        EXPECT_EQ(seen[1].error, seen[0].error);
        EXPECT_EQ(seen[1].message, seen[0].message);
        EXPECT_EQ(seen[1].message, end == End::kReset
                                       ? "Unable to read from socket: Connection reset by peer"
                                       : "Channel error: Input/output error");
    }
}

TEST(ZuvoFileReadAhead, TheUnconsumedTailJoinsTheNextBufferForPeeksAndValues)
{
    enum class Op { kPeek, kBe64 };
    struct Case {
        size_t tail; // bytes of the first buffer not yet consumed
        Op op;
    };
    const Case cases[] = {
        {1, Op::kPeek},     {3, Op::kPeek}, {16, Op::kPeek}, {4095, Op::kPeek},
        {32767, Op::kPeek}, {1, Op::kBe64}, {5, Op::kBe64},  {7, Op::kBe64},
    };
    constexpr size_t kFirst = 40000;
    constexpr size_t kSecond = 50000;
    for (const Case &c : cases) {
        SCOPED_TRACE("tail " + std::to_string(c.tail) + (c.op == Op::kPeek ? " peek" : " be64"));
        SocketPairStream s;
        std::vector<uint8_t> bytes = random_bytes(kFirst + kSecond, uint32_t(c.tail));
        // The first piece lands in a buffer of its own: the thread has read
        // it before the second is sent.
        ASSERT_TRUE(send_all(s.src, bytes.data(), kFirst));
        wait_drained(s.dst->fd);
        ASSERT_TRUE(send_all(s.src, bytes.data() + kFirst, kSecond));
        size_t pos = kFirst - c.tail;
        std::vector<uint8_t> got(pos);
        ASSERT_EQ(zuvo_get_buffer(s.in, got.data(), pos), pos);
        ASSERT_TRUE(std::equal(got.begin(), got.end(), bytes.begin()));
        if (c.op == Op::kBe64) {
            uint64_t want = 0;
            for (size_t i = 0; i < 8; i++) {
                want = want << 8 | bytes[pos + i];
            }
            EXPECT_EQ(zuvo_get_be64(s.in), want);
            pos += 8;
        }
        uint8_t *p = nullptr;
        ASSERT_EQ(zuvo_peek_buffer(s.in, &p, kPeekMax, 0), kPeekMax);
        EXPECT_EQ(memcmp(p, bytes.data() + pos, kPeekMax), 0);
        ASSERT_EQ(zuvo_peek_buffer(s.in, &p, 1, kPeekMax - 1), 1u);
        EXPECT_EQ(*p, bytes[pos + kPeekMax - 1]);
        EXPECT_EQ(zuvo_peek_byte(s.in, int(kPeekMax - 1)), bytes[pos + kPeekMax - 1]);
        got.assign(bytes.size() - pos, 0);
        ASSERT_EQ(zuvo_get_buffer(s.in, got.data(), got.size()), got.size());
        EXPECT_TRUE(std::equal(got.begin(), got.end(), bytes.begin() + long(pos)));
        EXPECT_EQ(zuvo_file_get_error(s.in), 0);
    }
}

TEST(ZuvoFileReadAhead, SenderWaitsForTheLoaderAndClosingEndsAWaitingThread)
{
    // Nothing has come: the thread waits in the channel.
    {
        SocketPairStream s;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        s.close_stream();
    }
    // Every buffer filled: the sender is held back (the buffers and the
    // socket hold far less than it sends), and closing still ends the
    // thread; the sender then sees its peer gone.
    {
        SocketPairStream s;
        std::vector<uint8_t> bytes = random_bytes(64 << 20, 5);
        std::atomic<bool> done{false};
        auto writer = std::async(std::launch::async, [&] {
            bool ok = send_in_pieces(s.src, bytes, 5, 1 << 20);
            done = true;
            return ok;
        });
        EXPECT_EQ(zuvo_get_byte(s.in), bytes[0]);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_FALSE(done);
        s.close_stream();
        ASSERT_EQ(writer.wait_for(std::chrono::seconds(30)), std::future_status::ready);
        EXPECT_FALSE(writer.get());
    }
    // Ended first, closed later; what was read ahead stays readable.
    {
        SocketPairStream s;
        uint8_t three[3] = {1, 2, 3};
        ASSERT_TRUE(send_all(s.src, three, 3));
        EXPECT_EQ(zuvo_get_byte(s.in), 1);
        zuvo_file_end_read_ahead(s.in);
        zuvo_file_end_read_ahead(s.in);
        EXPECT_EQ(zuvo_get_be16(s.in), 0x0203u);
        EXPECT_EQ(zuvo_get_byte(s.in), 0);
        EXPECT_EQ(zuvo_file_get_error(s.in), -EIO);
    }
}

TEST(ZuvoFileReadAhead, ShutdownFromAnotherThreadEndsAWaitingLoader)
{
    SocketPairStream s;
    ASSERT_TRUE(send_in_pieces(s.src, {7}, 1, 1));
    EXPECT_EQ(zuvo_get_byte(s.in), 7);
    auto blocked = std::async(std::launch::async, [&] { return zuvo_get_be32(s.in); });
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(zuvo_file_shutdown(s.in), 0);
    ASSERT_EQ(blocked.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(blocked.get(), 0u);
    EXPECT_EQ(zuvo_file_get_error(s.in), -EIO);
}

struct CoroutineLoad {
    ZUVOFile *f = nullptr;
    std::thread::id main_thread;
    std::vector<uint8_t> got;
    size_t want = 0;
    bool on_main_thread = true;
    bool done = false;
};

void coroutine_fn load_in_coroutine(void *opaque)
{
    auto *l = static_cast<CoroutineLoad *>(opaque);
    l->got.resize(l->want);
    size_t at = 0;
    while (at < l->want) {
        size_t n = MIN(l->want - at, size_t(5000));
        if (zuvo_get_buffer(l->f, l->got.data() + at, n) != n) {
            break;
        }
        at += n;
        l->on_main_thread &= std::this_thread::get_id() == l->main_thread;
    }
    zatomic_set(&l->done, true);
}

void nothing_to_do(void *) {}

TEST(ZuvoFileReadAhead, LoaderInACoroutineYieldsAndTheThreadWakesIt)
{
    zuvo_test_init_main_loop();
    SocketPairStream s;
    std::vector<uint8_t> bytes = random_bytes(2 << 20, 11);
    CoroutineLoad l;
    l.f = s.in;
    l.main_thread = std::this_thread::get_id();
    l.want = bytes.size();
    zuvo_coroutine_enter(zuvo_coroutine_create(load_in_coroutine, &l));
    // Nothing has come: the coroutine has yielded instead of blocking here.
    EXPECT_FALSE(l.done);
    auto writer =
        std::async(std::launch::async, [&] { return send_in_pieces(s.src, bytes, 11, 50000); });
    // A wake-up that never comes fails the test instead of hanging it.
    std::atomic<bool> timed_out{false};
    auto watchdog = std::async(std::launch::async, [&] {
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!zatomic_read(&l.done) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (!zatomic_read(&l.done)) {
            timed_out = true;
            aio_bh_schedule_oneshot(zuvo_get_aio_context(), nothing_to_do, nullptr);
        }
    });
    while (!l.done && !timed_out) {
        aio_poll(zuvo_get_aio_context(), true);
    }
    watchdog.get();
    if (!l.done) {
        // Lets the sender go too.
        s.close_stream();
    }
    bool sent = writer.get();
    ASSERT_TRUE(l.done);
    EXPECT_TRUE(sent);
    EXPECT_TRUE(l.on_main_thread);
    EXPECT_EQ(l.got, bytes);
    EXPECT_EQ(zuvo_file_get_error(s.in), 0);
}

} // namespace
