// The nbd driver's request path and its connection object against a
// scripted server on a Unix socket: 16 requests in flight with the 17th
// waiting, replies out of order reaching their requests, reads crossing the
// export's end, and the connection thread's retry schedule, cancellation
// and release.
#include "block/debug-drivers-test.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "block/block-backend-io.h"
#include "block/nbd-client-connection.h"
#include "block/nbd.h"
#include "nbd/nbd-peer.h"
#include "util/coroutine.h"
#include "util/iov.h"
#include "zom/object.h"

namespace
{

using namespace nbd_test;

// A listening Unix socket whose first connection runs SCRIPT on a thread.
class Listener
{
  public:
    // The socket is bound and listening when the constructor returns, so a client may connect
    // before the serve thread reaches accept; the backlog holds it. The unlink clears a socket
    // left at the same path, which would make bind fail.
    explicit Listener(const std::string &path) : path_(path)
    {
        unlink(path.c_str());
        fd_ = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sa = {};
        sa.sun_family = AF_UNIX;
        snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", path.c_str());
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr *>(&sa), sizeof(sa)), 0);
        EXPECT_EQ(listen(fd_, 4), 0);
    }
    // The order matters. Shutting the sockets down wakes a script blocked on its connection or a
    // pending accept, so the join can finish. Descriptors are closed only after the join, so the
    // thread never uses a number that has been closed.
    ~Listener()
    {
        {
            std::lock_guard<std::mutex> g(m_);
            for (int c : conns_) {
                shutdown(c, SHUT_RDWR);
            }
        }
        // Ends an accept that nobody answered.
        shutdown(fd_, SHUT_RDWR);
        if (thread_.joinable()) {
            thread_.join();
        }
        for (int c : conns_) {
            close(c);
        }
        close(fd_);
        unlink(path_.c_str());
    }
    // Takes one connection and runs a copy of the script on it. Call it once per Listener:
    // assigning over a thread that is still joinable ends the process.
    template <typename F> void serve(F script)
    {
        thread_ = std::thread([this, script] {
            int c = accept(fd_, nullptr, nullptr);
            if (c < 0) {
                return;
            }
            {
                // Recorded before the script starts, so that the destructor can find the
                // connection and wake a script stuck reading it.
                std::lock_guard<std::mutex> g(m_);
                conns_.push_back(c);
            }
            Peer peer(c);
            script(peer);
        });
    }

  private:
    std::string path_;
    int fd_ = -1;
    // Guards conns_ while the thread may be running; after the join the destructor reads it
    // without the lock.
    std::mutex m_;
    std::vector<int> conns_;
    std::thread thread_;
};

class NBDClientDriverTest : public DebugDriverTest
{
  protected:
    void register_drivers() override
    {
        DebugDriverTest::register_drivers();
        bdrv_register(&bdrv_nbd);
    }

    std::string sock_path()
    {
        return zuvo_test_tmpdir() + "/nbd-client.sock";
    }

    // A failed open gives null, with the error text in WHY when the caller passes one.
    BlockBackend *open_nbd(const std::string &path, std::string *why = nullptr)
    {
        return open_blk({{"driver", "nbd"}, {"server.type", "unix"}, {"server.path", path}},
                        why);
    }
};

constexpr uint16_t EXPORT_FLAGS = NBD_FLAG_HAS_FLAGS | NBD_FLAG_SEND_FLUSH;

// The vector points at iov and iov at buf, so an AioRead must stay where it is while its request
// runs. ret starts at 1 so that a result never stored cannot pass for success, which is 0.
struct AioRead {
    bool done = false;
    int ret = 1;
    std::string buf;
    iovec iov = {};
    ZUVOIOVector ziov = {};
};

void read_done(void *opaque, int ret)
{
    auto *r = static_cast<AioRead *>(opaque);
    r->ret = ret;
    r->done = true;
}

// All 17 reads are issued before the first is waited for. Each covers its own 4096-byte block, so
// a reply handed to the wrong request shows up as wrong bytes.
TEST_F(NBDClientDriverTest, SixteenInFlightTheSeventeenthWaitsRepliesInAnyOrder)
{
    std::string path = sock_path();
    Listener l(path);
    std::atomic<bool> seventeenth_early{false};
    std::atomic<int> seen{0};
    l.serve([&](Peer &p) {
        p.structured_handshake(1 << 20, EXPORT_FLAGS);
        std::vector<Peer::Request> reqs(16);
        for (auto &r : reqs) {
            if (!p.request(&r)) {
                return;
            }
            seen++;
        }
        // No seventeenth header while every slot is taken.
        pollfd pfd = {p.fd(), POLLIN, 0};
        // The 16 headers have been read by now, so only a further request could make the socket
        // readable within these 200 ms.
        seventeenth_early = poll(&pfd, 1, 200) > 0;
        // Answered last first: cookies 16, 15, ... 1.
        for (auto it = reqs.rbegin(); it != reqs.rend(); ++it) {
            // The fill byte is the block number: the read at 20480 gets 20480 >> 12 = 5, the value
            // the test expects in reads[5].
            p.data_chunk(it->cookie, it->from, std::string(it->len, char(it->from >> 12)));
        }
        // The first replies free slots, which lets the waiting read arrive here. The loop ends at
        // a request that is not a read or when no more can be received.
        Peer::Request last;
        while (p.request(&last) && last.type == NBD_CMD_READ) {
            seen++;
            p.data_chunk(last.cookie, last.from, std::string(last.len, char(last.from >> 12)));
        }
    });
    BlockBackend *blk = open_nbd(path);
    ASSERT_NE(blk, nullptr);
    std::vector<AioRead> reads(17);
    for (size_t i = 0; i < reads.size(); i++) {
        AioRead &r = reads[i];
        // 0xEE differs from every expected fill byte (0 to 16), so a buffer left unwritten is
        // noticed.
        r.buf.assign(4096, '\xEE');
        r.iov = {r.buf.data(), r.buf.size()};
        zuvo_iovec_init_external(&r.ziov, &r.iov, 1);
        blk_aio_preadv(blk, int64_t(i) * 4096, &r.ziov, 0, read_done, &r);
    }
    // Waiting by index works although replies come in reverse: a read that finished earlier
    // already has done set and skips the polling.
    for (AioRead &r : reads) {
        while (!r.done) {
            aio_poll(zuvo_get_aio_context(), true);
        }
        EXPECT_EQ(r.ret, 0);
    }
    // Settled by now: the server stores the flag, and counts the last read, before it sends the
    // reply that completes that read.
    EXPECT_FALSE(seventeenth_early);
    EXPECT_EQ(seen, 17);
    for (size_t i = 0; i < reads.size(); i++) {
        EXPECT_EQ(reads[i].buf, std::string(4096, char(i))) << "read " << i;
    }
}

TEST_F(NBDClientDriverTest, ReadsAcrossTheEndAskOnlyForTheBytesBeforeIt)
{
    std::string path = sock_path();
    Listener l(path);
    std::mutex m;
    std::vector<std::pair<uint64_t, uint32_t>> asked;
    l.serve([&](Peer &p) {
        p.structured_handshake(900, EXPORT_FLAGS);
        Peer::Request r;
        while (p.request(&r)) {
            if (r.type == NBD_CMD_DISC) {
                return;
            }
            {
                // The script runs on the listener's thread while the test reads the list at its
                // end.
                std::lock_guard<std::mutex> g(m);
                asked.emplace_back(r.from, r.len);
            }
            p.data_chunk(r.cookie, r.from, std::string(r.len, '\x5a'));
        }
    });
    BlockBackend *blk = open_nbd(path);
    ASSERT_NE(blk, nullptr);
    // 1024 bytes, the export ends at 900: 124 bytes past it read as zeros.
    std::string buf(1024, '\xEE');
    ASSERT_EQ(blk_pread(blk, 0, 1024, buf.data(), 0), 0);
    EXPECT_EQ(buf, std::string(900, '\x5a') + std::string(124, '\0'));
    // Entirely past the end: nothing asked, zeros.
    std::string tail(64, '\xEE');
    ASSERT_EQ(blk_pread(blk, 960, 64, tail.data(), 0), 0);
    EXPECT_EQ(tail, std::string(64, '\0'));
    std::lock_guard<std::mutex> g(m);
    // A single pair covers both checks: the first read was cut from 1024 to 900 bytes, and the
    // read at 960 sent nothing, or a second pair would stand here.
    EXPECT_EQ(asked, (std::vector<std::pair<uint64_t, uint32_t>>{{0, 900}}));
}

// ---- The connection object ----

std::vector<uint64_t> pauses;
// These are globals because the pause hook is a plain function that receives only the number of
// seconds.
std::string listen_after_path;
int late_listener = -1;

// The pause hook: records the pause and, after the sixth, lets a server
// appear.
void record_pause(uint64_t seconds)
{
    // Returns without sleeping, so pauses of 1+2+4+8+16+16 = 47 seconds cost the test no real
    // time.
    pauses.push_back(seconds);
    // Six pauses are enough to see 16 twice, which shows that the doubling stops there. The
    // listener is up before the hook returns, so the next attempt finds it.
    if (pauses.size() == 6) {
        late_listener = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un sa = {};
        sa.sun_family = AF_UNIX;
        snprintf(sa.sun_path, sizeof(sa.sun_path), "%s", listen_after_path.c_str());
        bind(late_listener, reinterpret_cast<sockaddr *>(&sa), sizeof(sa));
        listen(late_listener, 1);
    }
}

struct EstablishCall {
    NBDClientConnection *conn = nullptr;
    bool blocking = true;
    NBDExportInfo info = {};
    ZIOChannel *ioc = nullptr;
    std::string error;
    bool done = false;
};

// Keeps the error as a string and frees the object; done is set last, when the other results are
// in place.
void coroutine_fn establish_entry(void *opaque)
{
    auto *call = static_cast<EstablishCall *>(opaque);
    Error *err = nullptr;
    call->ioc = nbd_co_establish_connection(call->conn, &call->info, call->blocking, &err);
    if (err) {
        call->error = error_get_pretty(err);
        error_free(err);
    }
    call->done = true;
}

// Polls without blocking so that the limit holds even if nothing happens: 10000 rounds of 1 ms are
// at least ten seconds. It gives up silently, so callers check done afterwards.
void run_until_done(EstablishCall &call, int limit_ms = 10000)
{
    for (int i = 0; !call.done && i < limit_ms; i++) {
        aio_poll(zuvo_get_aio_context(), false);
        if (!call.done) {
            g_usleep(1000);
        }
    }
}

// The caller owns the result and frees it with zapi_free_SocketAddress, hence the duplicated path.
SocketAddress *unix_address(const std::string &path)
{
    SocketAddress *addr = g_new0(SocketAddress, 1);
    addr->type = SOCKET_ADDRESS_TYPE_UNIX;
    addr->u.z_unix.path = g_strdup(path.c_str());
    return addr;
}

TEST_F(NBDClientDriverTest, RetriesPauseOneTwoFourEightSixteenSixteen)
{
    listen_after_path = zuvo_test_tmpdir() + "/late.sock";
    unlink(listen_after_path.c_str());
    pauses.clear();
    SocketAddress *addr = unix_address(listen_after_path);
    // With false no handshake is made: the late listener neither accepts nor greets, yet a
    // completed connect is enough for a channel.
    NBDClientConnection *conn = nbd_client_connection_new(addr, false, nullptr, nullptr, nullptr,
                                                          nullptr);
    zapi_free_SocketAddress(addr);
    // The hook and the retry mode are set before the first call starts an attempt, so even the
    // first pause is recorded.
    nbd_client_connection_set_sleep(conn, record_pause);
    nbd_client_connection_enable_retry(conn);
    EstablishCall call;
    call.conn = conn;
    zuvo_coroutine_enter(zuvo_coroutine_create(establish_entry, &call));
    run_until_done(call);
    ASSERT_TRUE(call.done);
    EXPECT_EQ(call.error, "");
    ASSERT_NE(call.ioc, nullptr);
    EXPECT_EQ(pauses, (std::vector<uint64_t>{1, 2, 4, 8, 16, 16}));
    // The channel belongs to whoever asked for it, so the test drops it separately from the
    // connection object.
    object_unref(OBJECT(call.ioc));
    nbd_client_connection_release(conn);
    close(late_listener);
    unlink(listen_after_path.c_str());
}

TEST_F(NBDClientDriverTest, CancelledWaitsAndAReleaseWhileConnecting)
{
    std::string path = sock_path();
    // Accepts and never greets: the handshake hangs.
    Listener l(path);
    std::atomic<bool> accepted{false};
    l.serve([&](Peer &p) {
        accepted = true;
        std::string s;
        // Blocks for a byte from the client, which keeps the connection open and silent during the
        // test.
        p.recv(&s, 1);
    });
    SocketAddress *addr = unix_address(path);
    NBDClientConnection *conn =
        nbd_client_connection_new(addr, true, "", nullptr, nullptr, nullptr);
    zapi_free_SocketAddress(addr);

    EstablishCall call;
    call.conn = conn;
    zuvo_coroutine_enter(zuvo_coroutine_create(establish_entry, &call));
    // Only sleeps and never polls the event loop, so the connect must be progressing on the
    // connection's own thread.
    for (int i = 0; !accepted && i < 10000; i++) {
        g_usleep(1000);
    }
    ASSERT_TRUE(accepted);
    EXPECT_FALSE(call.done);
    // Ends the wait, not the attempt: the waiting coroutine returns with no channel and an error.
    nbd_co_establish_connection_cancel(conn);
    run_until_done(call);
    ASSERT_TRUE(call.done);
    EXPECT_EQ(call.ioc, nullptr);
    EXPECT_EQ(call.error, "Connection attempt cancelled by timeout");

    // The attempt goes on; a call that does not wait is told so.
    EstablishCall nowait;
    nowait.conn = conn;
    nowait.blocking = false;
    zuvo_coroutine_enter(zuvo_coroutine_create(establish_entry, &nowait));
    // Checked without polling: a call that does not block must finish before zuvo_coroutine_enter
    // returns.
    ASSERT_TRUE(nowait.done);
    EXPECT_EQ(nowait.error, "No connection at the moment");

    // Released while the thread is still negotiating: the socket is shut
    // down, the thread ends its attempt and frees the object.
    nbd_client_connection_release(conn);
}

TEST_F(NBDClientDriverTest, OpenTimeoutAgainstAServerThatNeverGreets)
{
    std::string path = sock_path();
    Listener l(path);
    l.serve([](Peer &p) {
        std::string s;
        p.recv(&s, 1);
    });
    std::string why;
    int64_t t0 = g_get_monotonic_time();
    BlockBackend *blk = open_blk({{"driver", "nbd"},
                                  {"server.type", "unix"},
                                  {"server.path", path},
                                  {"open-timeout", "1"}},
                                 &why);
    EXPECT_EQ(blk, nullptr);
    EXPECT_EQ(why, "Connection attempt cancelled by timeout");
    // The clock counts microseconds, so this asks for at least 0.9 s of the one-second timeout:
    // the open really waited and did not fail at once.
    EXPECT_GE(g_get_monotonic_time() - t0, 900000);
}

} // namespace
