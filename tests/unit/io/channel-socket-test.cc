// The socket channel against real peers: 16 MiB each way with python3 (we
// connect) and socat (we accept) over 127.0.0.1, ::1 and a UNIX socket,
// compared by SHA-256; datagrams echoed by socat; the asynchronous forms
// completing in the given context; a blocked read ended by a read
// shutdown; and the edge cases of addresses, features, short reads, watches
// and listening-path cleanup.
#include "io-test.h"

#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <thread>

#include "io/channel-util.h"
#include "io/channel-watch.h"
#include "test-util.h"
#include "util/atomic.h"

namespace {

using SocketTest = IoTest;

// That is 16 * 1048576 = 16777216 bytes. The same number is handed to the Python peer in decimal
// and compared with the count it reports.
constexpr size_t kStreamBytes = 16u << 20;

// The pattern is built on the first call and kept until the process ends, so the returned
// reference stays valid for the writer thread in exchange() while the calling thread reads.
const std::vector<uint8_t> &stream_data()
{
    static const std::vector<uint8_t> data = pattern_bytes(kStreamBytes, 3);
    return data;
}

struct Received {
    size_t bytes = 0;
    std::string sha;
};

// Sends OUT (then shuts the sending side) while reading until end of
// stream, as two threads over one blocking channel.
Received exchange(ZIOChannel *ioc, const std::vector<uint8_t> &out)
{
    // Starts at a value other than 0, so the check after the join fails unless the writer thread
    // stored a successful result.
    int wrote = 1;
    // Sending needs a thread of its own because the peers here also send a large stream. If this
    // side wrote everything before reading, both ends could fill their socket buffers and wait for
    // each other without end.
    std::thread writer([&] {
        wrote = zio_channel_write_all(ioc, reinterpret_cast<const char *>(out.data()), out.size(),
                                      &error_abort);
        // Only the sending half is closed. The peer reads until end of stream before it reports,
        // so without this it would wait on, while the other half must stay open for the loop
        // below.
        zio_channel_shutdown(ioc, ZIO_CHANNEL_SHUTDOWN_WRITE, &error_abort);
    });
    GChecksum *sum = g_checksum_new(G_CHECKSUM_SHA256);
    Received r;
    std::vector<char> buf(1 << 16);
    for (;;) {
        ssize_t n = zio_channel_read(ioc, buf.data(), buf.size(), &error_abort);
        // Zero is the expected end of stream. A negative result is recorded as a failure but
        // leaves the loop as well, so the join below is still reached.
        if (n <= 0) {
            EXPECT_EQ(n, 0);
            break;
        }
        g_checksum_update(sum, reinterpret_cast<guchar *>(buf.data()), n);
        r.bytes += size_t(n);
    }
    // The join comes before the use of the writer's result, which is a plain int, and before the
    // references captured by the thread go out of scope.
    writer.join();
    EXPECT_EQ(wrote, 0);
    // The digest string belongs to the GChecksum, so it is copied into the result before the
    // checksum is freed. Asking for it also closes the checksum to further updates.
    r.sha = g_checksum_get_string(sum);
    g_checksum_free(sum);
    return r;
}

// Listens on ("4" | "6" | "unix", where), sends N bytes of its own while it
// reads; prints the address, then what it got and the digest of what it sent.
const char *const kPyStreamPeer = R"PY(
import hashlib, random, socket, sys, threading
fam, where, n = sys.argv[1], sys.argv[2], int(sys.argv[3])
if fam == "unix":
    s = socket.socket(socket.AF_UNIX)
    s.bind(where)
else:
    s = socket.socket(socket.AF_INET6 if fam == "6" else socket.AF_INET)
    s.bind((where, 0))
# Listening before the address is told, so the connect cannot be refused.
s.listen(1)
s.settimeout(60)  # never outlive a test that went away
print(where if fam == "unix" else s.getsockname()[1], flush=True)
c, _ = s.accept()
data = random.Random(5).randbytes(n)
def send():
    c.sendall(data)
    c.shutdown(socket.SHUT_WR)
t = threading.Thread(target=send)
t.start()
h = hashlib.sha256()
got = 0
while True:
    d = c.recv(1 << 16)
    if not d:
        break
    h.update(d)
    got += len(d)
t.join()
print(got, h.hexdigest(), hashlib.sha256(data).hexdigest(), flush=True)
)PY";

struct StreamCase {
    // Passed as the first argument of the Python peer. The socat test looks only at its first
    // character, to tell "6" from "4".
    const char *family; // "4", "6" or "unix"
    // Null means a UNIX socket, for which each test makes up a path in its temporary directory.
    const char *host;
};

const StreamCase kStreamCases[] = {{"4", "127.0.0.1"}, {"6", "::1"}, {"unix", nullptr}};

std::string hex_of(const std::vector<uint8_t> &v)
{
    return sha256_hex(v.data(), v.size());
}

TEST_F(SocketTest, SixteenMiBEachWayWithPython3)
{
    BzlReleased unlocked;
    for (const StreamCase &c : kStreamCases) {
        SCOPED_TRACE(c.family);
        std::string where = c.host ? c.host : zuvo_test_tmpdir() + "/py.sock";
        // The arguments become sys.argv[1] to sys.argv[3] of the script: family, host or path, and
        // the number of bytes it is to send.
        PyPeer peer(kPyStreamPeer, {c.family, where, std::to_string(kStreamBytes)});
        // The first line is the kernel-chosen port for TCP, or the path for a UNIX socket. The
        // script prints it after listen(), so waiting for it here puts the connect in the right
        // order.
        std::string got = peer.line();
        ASSERT_FALSE(got.empty());
        SocketAddress *addr = c.host ? inet_address(c.host, got) : unix_address(got);
        ZIOChannelSocket *sioc = zio_channel_socket_new();
        ASSERT_EQ(zio_channel_socket_connect_sync(sioc, addr, &error_abort), 0);
        EXPECT_TRUE(zio_channel_has_feature(ZIO_CHANNEL(sioc), ZIO_CHANNEL_FEATURE_READ_MSG_PEEK));

        Received r = exchange(ZIO_CHANNEL(sioc), stream_data());
        // The second line can only be read after the exchange, because the script prints it once
        // it has seen our end of stream and its own sending thread has finished.
        std::string report = peer.line();
        EXPECT_EQ(peer.wait(), 0);
        EXPECT_EQ(r.bytes, kStreamBytes);
        // The report has three fields: bytes received, digest received, digest sent. The prefix
        // covers the first two with their spaces, 8 + 1 + 64 + 1 = 74 characters here, so the
        // substring from 74 on is the peer's own digest, to be matched with what we read.
        std::string expect_prefix =
            std::to_string(kStreamBytes) + " " + hex_of(stream_data()) + " ";
        EXPECT_EQ(report.substr(0, expect_prefix.size()), expect_prefix);
        EXPECT_EQ(report.substr(expect_prefix.size()), r.sha);
        object_unref(OBJECT(sioc));
        zapi_free_SocketAddress(addr);
    }
}

// A peer program whose output goes nowhere; killed if still running when
// the test leaves.
class Child
{
  public:
    // The argument list must end in a null pointer and start with a full path, since no search of
    // PATH is asked for. When the spawn fails, the failure is recorded and pid_ stays 0, which
    // makes wait() and the destructor do nothing to any process.
    explicit Child(const char *const *argv)
    {
        GError *err = nullptr;
        // Without G_SPAWN_DO_NOT_REAP_CHILD GLib would see to the reaping itself, and the
        // waitpid() in wait() could not collect the exit status.
        if (!g_spawn_async(nullptr, const_cast<char **>(argv), nullptr,
                           GSpawnFlags(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_STDOUT_TO_DEV_NULL |
                                       G_SPAWN_STDERR_TO_DEV_NULL),
                           nullptr, nullptr, &pid_, &err)) {
            ADD_FAILURE() << err->message;
            g_error_free(err);
        }
    }
    // The wait after the kill leaves no zombie behind. After an earlier wait() pid_ is 0, so no
    // signal goes to a process number that may have been reused.
    ~Child()
    {
        if (pid_) {
            kill(pid_, SIGKILL);
            wait();
        }
    }
    // A copy would hold the same process number, and both objects would try to kill and reap it.
    Child(const Child &) = delete;
    Child &operator=(const Child &) = delete;
    // Returns the raw waitpid() status, not the exit code: 0 means a normal exit with code 0,
    // while an exit with code 1 gives 256 on Linux. Clearing pid_ makes a second call return -1
    // without waiting.
    int wait()
    {
        int status = -1;
        if (pid_) {
            waitpid(pid_, &status, 0);
            g_spawn_close_pid(pid_);
            pid_ = 0;
        }
        return status;
    }

  private:
    GPid pid_ = 0;
};

bool write_file(const std::string &path, const std::vector<uint8_t> &data)
{
    FILE *f = fopen(path.c_str(), "wb");
    // A failed open gives false before fwrite() is reached, and a short write gives false through
    // the count.
    bool ok = f && fwrite(data.data(), 1, data.size(), f) == data.size();
    if (f) {
        fclose(f);
    }
    return ok;
}

std::string file_sha(const std::string &path)
{
    gchar *contents = nullptr;
    gsize len = 0;
    if (!g_file_get_contents(path.c_str(), &contents, &len, nullptr)) {
        // This word cannot equal a hexadecimal digest, so an unreadable file shows up as a failed
        // comparison in the caller.
        return "missing";
    }
    std::string s = sha256_hex(contents, len);
    g_free(contents);
    return s;
}

TEST_F(SocketTest, SixteenMiBEachWayWithSocat)
{
    BzlReleased unlocked;
    std::vector<uint8_t> theirs = pattern_bytes(kStreamBytes, 11);
    // This file is what socat sends. It is written once and read again in each round, whereas the
    // receiving file is truncated by socat each time.
    std::string send_path = zuvo_test_tmpdir() + "/send.bin";
    std::string recv_path = zuvo_test_tmpdir() + "/recv.bin";
    ASSERT_TRUE(write_file(send_path, theirs));

    for (const StreamCase &c : kStreamCases) {
        SCOPED_TRACE(c.family);
        std::string path = zuvo_test_tmpdir() + "/socat.sock";
        // Port 0 lets the kernel choose, and local_port() gives socat the real number below. We
        // listen before socat is started, so its connect finds a listener.
        SocketAddress *addr = c.host ? inet_address(c.host, "0") : unix_address(path);
        ZIOChannelSocket *lioc = zio_channel_socket_new();
        ASSERT_EQ(zio_channel_socket_listen_sync(lioc, addr, 1, &error_abort), 0);
        EXPECT_TRUE(zio_channel_has_feature(ZIO_CHANNEL(lioc), ZIO_CHANNEL_FEATURE_LISTEN));
        // The null host has to be singled out, since "unix" does not begin with '6' and would
        // otherwise end up as a TCP4 target.
        std::string target = !c.host              ? "UNIX-CONNECT:" + path
                             : c.family[0] == '6' ? "TCP6:[::1]:" + local_port(lioc)
                                                  : "TCP4:127.0.0.1:" + local_port(lioc);
        // In socat the "!!" joins two addresses into one: it reads from the left file and sends
        // that to us, and writes what we send to the right file.
        std::string files =
            "OPEN:" + send_path + ",rdonly!!OPEN:" + recv_path + ",wronly,creat,trunc";
        // With -t 30 socat goes on for up to 30 seconds after one direction has ended. Its default
        // is half a second, which could cut off the direction that is still running.
        const char *argv[] = {"/usr/bin/socat", "-b",          "65536", "-t", "30",
                              target.c_str(),   files.c_str(), nullptr};
        Child socat(argv);
        ZIOChannelSocket *cioc = accept_within_deadline(lioc);
        ASSERT_NE(cioc, nullptr);
        EXPECT_TRUE(zio_channel_has_feature(ZIO_CHANNEL(cioc), ZIO_CHANNEL_FEATURE_READ_MSG_PEEK));
        EXPECT_TRUE(zio_channel_has_feature(ZIO_CHANNEL(cioc), ZIO_CHANNEL_FEATURE_SHUTDOWN));

        Received r = exchange(ZIO_CHANNEL(cioc), stream_data());
        // Waiting for socat to exit comes before the digest of its output file, which is complete
        // only when socat has written the last of it.
        EXPECT_EQ(socat.wait(), 0);
        EXPECT_EQ(r.bytes, kStreamBytes);
        EXPECT_EQ(r.sha, hex_of(theirs));
        EXPECT_EQ(file_sha(recv_path), hex_of(stream_data()));
        object_unref(OBJECT(cioc));
        object_unref(OBJECT(lioc));
        zapi_free_SocketAddress(addr);
        // Closing the listener removed its path.
        EXPECT_NE(access(path.c_str(), F_OK), 0);
    }
}

// A free UDP port on 127.0.0.1 (another process may take it meanwhile; the
// exchange below then fails loudly rather than passing).
std::string free_udp_port()
{
    int s = zuvo_socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the address is still 0, so the kernel picks a free one. getsockname() then
    // writes the choice back into the same structure, and the number outlives the closed socket.
    bind(s, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    close(s);
    return std::to_string(ntohs(a.sin_port));
}

// Receives one datagram within MS milliseconds ("" when none came).
std::string recv_datagram(ZIOChannel *ioc, int ms)
{
    // The poll puts a limit on the wait, since the channel may be blocking. An error on the socket
    // also wakes the poll, although only G_IO_IN was asked for, and the read below then collects
    // it.
    GPollFD p = {.fd = ZIO_CHANNEL_SOCKET(ioc)->fd, .events = G_IO_IN, .revents = 0};
    if (g_poll(&p, 1, ms) != 1) {
        return "";
    }
    char buf[256];
    Error *err = nullptr;
    // An early knock may come back as "port unreachable": nothing received.
    ssize_t n = zio_channel_read(ioc, buf, sizeof(buf), &err);
    error_free(err);
    // The length comes from the read, as the buffer has no terminator. An empty datagram would
    // look the same as none, so the test sends only texts that are not empty.
    return n > 0 ? std::string(buf, size_t(n)) : "";
}

TEST_F(SocketTest, DatagramsEchoedBySocatKeepTheirBoundaries)
{
    // The port has to be fixed before socat starts, because it goes on socat's command line and is
    // also the remote address of our channel.
    std::string port = free_udp_port();
    std::string listen = "UDP4-LISTEN:" + port + ",bind=127.0.0.1";
    // -T: gone after a minute without traffic, should the test go away.
    const char *argv[] = {"/usr/bin/socat", "-T", "60", listen.c_str(), "EXEC:/bin/cat", nullptr};
    Child socat(argv);

    SocketAddress *local = inet_address("127.0.0.1", "0");
    SocketAddress *remote = inet_address("127.0.0.1", port);
    ZIOChannelSocket *sioc = zio_channel_socket_new();
    ASSERT_EQ(zio_channel_socket_dgram_sync(sioc, local, remote, &error_abort), 0);
    ZIOChannel *ioc = ZIO_CHANNEL(sioc);
    EXPECT_FALSE(zio_channel_has_feature(ioc, ZIO_CHANNEL_FEATURE_READ_MSG_PEEK));
    SocketAddress *peer = zio_channel_socket_get_remote_address(sioc, &error_abort);
    EXPECT_STREQ(peer->u.inet.host, "127.0.0.1");
    EXPECT_EQ(peer->u.inet.port, port);
    zapi_free_SocketAddress(peer);

    // socat may not be bound yet: knock until it answers.
    std::string answer;
    // Each round sends one knock and waits up to 200 ms for the echo, so several knocks may be
    // under way by the time socat answers.
    int64_t deadline = g_get_monotonic_time() + kIoTestDeadlineUs;
    while (answer.empty() && g_get_monotonic_time() < deadline) {
        // Errors are dropped here: an earlier knock to a port not yet bound can make this send
        // fail with a refusal. Once socat has answered, the writes below treat an error as fatal.
        zio_channel_write_all(ioc, "knock", 5, nullptr);
        answer = recv_datagram(ioc, 200);
    }
    ASSERT_EQ(answer, "knock");
    // The texts are 14, 3 and 13 bytes long, so an echo that was cut, padded or joined to another
    // would not compare equal.
    for (const char *msg : {"first datagram", "2nd", "the third one"}) {
        ASSERT_EQ(zio_channel_write_all(ioc, msg, strlen(msg), &error_abort), 0);
        std::string echo;
        do {
            // The deadline is in microseconds and the poll takes milliseconds. On a timeout the
            // result is empty, which is not "knock", so the loop ends and the comparison fails.
            echo = recv_datagram(ioc, int(kIoTestDeadlineUs / 1000));
        } while (echo == "knock"); // late echoes of extra knocks
        EXPECT_EQ(echo, msg);
    }
    object_unref(OBJECT(sioc));
    zapi_free_SocketAddress(local);
    zapi_free_SocketAddress(remote);
}

// ---- Asynchronous forms ----

struct AsyncDone {
    // Only the counter is atomic. The other two fields are written before it is raised and read
    // after the test has seen it change, which makes them visible to the testing thread.
    std::atomic<int> calls{0};
    GThread *thread = nullptr;
    std::string error;
};

// Runs in whichever thread dispatches the completion and notes that thread for the test. The
// counter must be raised last: wait_for() returns as soon as it is not 0, and the test then reads
// the error and the thread without a lock.
void async_done(ZIOTask *task, gpointer opaque)
{
    auto *d = static_cast<AsyncDone *>(opaque);
    Error *err = nullptr;
    // On success nothing is stored, so an empty error text together with a count of 1 means the
    // call completed well.
    if (zio_task_propagate_error(task, &err)) {
        d->error = take_error(&err);
    }
    d->thread = g_thread_self();
    d->calls++;
}

// Runs CTX in its own thread while an asynchronous call completes.
class ContextThread
{
  public:
    ContextThread() : ctx_(g_main_context_new())
    {
        // The thread is started in the constructor's body, not in the initializer list, because it
        // uses self_ and stop_, which are declared after thread_ and would not be initialized yet.
        thread_ = std::thread([this] {
            self_ = g_thread_self();
            while (!stop_) {
                // The iteration does not block, so the stop flag is looked at about every half
                // millisecond. A blocking one could sleep in poll with nothing to wake it, and the
                // destructor would hang in join().
                g_main_context_iteration(ctx_, FALSE);
                g_usleep(500);
            }
        });
    }
    ~ContextThread()
    {
        // The order matters: the flag ends the loop, the join makes sure the thread has left the
        // context, and only then is the reference dropped.
        stop_ = true;
        thread_.join();
        g_main_context_unref(ctx_);
    }
    GMainContext *ctx() const { return ctx_; }
    // Set by the thread itself, so it is to be read only after a callback has been seen to run in
    // this context, as the test does after wait_for().
    GThread *self() const { return self_; }
    // Returns false when the deadline passes with no call, and also when the callback has already
    // run more than once by the time of the check.
    bool wait_for(const std::atomic<int> &calls)
    {
        int64_t deadline = g_get_monotonic_time() + kIoTestDeadlineUs;
        while (calls == 0 && g_get_monotonic_time() < deadline) {
            g_usleep(1000);
        }
        return calls == 1;
    }

  private:
    GMainContext *ctx_;
    std::thread thread_;
    GThread *self_ = nullptr;
    std::atomic<bool> stop_{false};
};

TEST_F(SocketTest, AsyncFormsCompleteInTheGivenContext)
{
    ContextThread runner;
    SocketAddress *any = inet_address("127.0.0.1", "0");

    AsyncDone listened;
    ZIOChannelSocket *lioc = zio_channel_socket_new();
    zio_channel_socket_listen_async(lioc, any, 1, async_done, &listened, nullptr, runner.ctx());
    ASSERT_TRUE(runner.wait_for(listened.calls));
    EXPECT_EQ(listened.error, "");
    // Equality with the runner's thread shows that the callback was dispatched by the given
    // context, not by the calling thread or a thread that did the work.
    EXPECT_EQ(listened.thread, runner.self());
    EXPECT_TRUE(zio_channel_has_feature(ZIO_CHANNEL(lioc), ZIO_CHANNEL_FEATURE_LISTEN));

    AsyncDone connected;
    SocketAddress *there = inet_address("127.0.0.1", local_port(lioc));
    ZIOChannelSocket *cioc = zio_channel_socket_new();
    zio_channel_socket_connect_async(cioc, there, async_done, &connected, nullptr, runner.ctx());
    // The caller's address may go at once: the task holds its own copy.
    zapi_free_SocketAddress(there);
    ASSERT_TRUE(runner.wait_for(connected.calls));
    EXPECT_EQ(connected.error, "");
    EXPECT_EQ(connected.thread, runner.self());
    EXPECT_GE(cioc->fd, 0);

    AsyncDone dgram;
    ZIOChannelSocket *dioc = zio_channel_socket_new();
    // Connecting a datagram socket only records the peer's address, so this completes without
    // anyone listening on the port.
    SocketAddress *remote = inet_address("127.0.0.1", "9");
    zio_channel_socket_dgram_async(dioc, any, remote, async_done, &dgram, nullptr, runner.ctx());
    ASSERT_TRUE(runner.wait_for(dgram.calls));
    EXPECT_EQ(dgram.error, "");
    EXPECT_GE(dioc->fd, 0);

    // A refused connect reaches the callback as the task's error.
    std::string closed_port = local_port(lioc);
    object_unref(OBJECT(lioc));
    AsyncDone refused;
    ZIOChannelSocket *rioc = zio_channel_socket_new();
    SocketAddress *nobody = inet_address("127.0.0.1", closed_port);
    zio_channel_socket_connect_async(rioc, nobody, async_done, &refused, nullptr, runner.ctx());
    ASSERT_TRUE(runner.wait_for(refused.calls));
    EXPECT_NE(refused.error.find("Connection refused"), std::string::npos) << refused.error;
    // A failed connect must leave the channel without a descriptor, just as it was when created.
    EXPECT_EQ(rioc->fd, -1);

    for (auto *o : {cioc, dioc, rioc}) {
        object_unref(OBJECT(o));
    }
    for (auto *a : {any, remote, nobody}) {
        zapi_free_SocketAddress(a);
    }
}

// ---- Edge cases ----

TEST_F(SocketTest, ConnectWithNobodyListeningLeavesTheChannelUnconnected)
{
    ZIOChannelSocket *lioc = zio_channel_socket_new();
    SocketAddress *any = inet_address("127.0.0.1", "0");
    ASSERT_EQ(zio_channel_socket_listen_sync(lioc, any, 1, &error_abort), 0);
    // Listening first and closing again yields a port number with nobody behind it, without
    // relying on a fixed port being unused.
    SocketAddress *gone = inet_address("127.0.0.1", local_port(lioc));
    object_unref(OBJECT(lioc));

    ZIOChannelSocket *sioc = zio_channel_socket_new();
    Error *err = nullptr;
    EXPECT_EQ(zio_channel_socket_connect_sync(sioc, gone, &err), -1);
    std::string msg = take_error(&err);
    // The expected text stops at the colon because the port differs from run to run.
    EXPECT_NE(msg.find("Failed to connect to '127.0.0.1:"), std::string::npos) << msg;
    EXPECT_EQ(sioc->fd, -1);
    // The peek feature comes with a successful connection, as the stream tests check, so a failed
    // connect must not have set it. The shutdown feature is there without any connection.
    EXPECT_FALSE(zio_channel_has_feature(ZIO_CHANNEL(sioc), ZIO_CHANNEL_FEATURE_READ_MSG_PEEK));
    EXPECT_TRUE(zio_channel_has_feature(ZIO_CHANNEL(sioc), ZIO_CHANNEL_FEATURE_SHUTDOWN));
    object_unref(OBJECT(sioc));
    zapi_free_SocketAddress(any);
    zapi_free_SocketAddress(gone);
}

TEST_F(SocketTest, FeaturesAndAddressesByHowTheChannelWasMade)
{
    ChannelPair p;
    // Comparing the whole mask shows that shutdown is the only feature of such a pair. Peeking and
    // descriptor passing are absent, and a test that needs them must set them by hand.
    EXPECT_EQ(p.a->parent.features, 1u << ZIO_CHANNEL_FEATURE_SHUTDOWN);
    EXPECT_EQ(p.a->parent.event, nullptr);
    Error *err = nullptr;

    // Adopting twice is refused.
    ZIOChannelSocket *lioc = zio_channel_socket_new();
    SocketAddress *any = inet_address("127.0.0.1", "0");
    ASSERT_EQ(zio_channel_socket_listen_sync(lioc, any, 1, &error_abort), 0);
    // The refused call must leave the first listener working, as the same channel is used for the
    // checks that follow.
    EXPECT_EQ(zio_channel_socket_listen_sync(lioc, any, 1, &err), -1);
    EXPECT_EQ(take_error(&err), "Socket is already open");

    // A listener has no peer: its all-zero remote address has family 0.
    EXPECT_EQ(zio_channel_socket_get_remote_address(lioc, &err), nullptr);
    EXPECT_EQ(take_error(&err), "socket family 0 unsupported");

    // Accept on a listener with no client, made non-blocking.
    ASSERT_TRUE(zio_channel_set_blocking(ZIO_CHANNEL(lioc), false, &error_abort));
    // In blocking mode this call would wait for a client that does not come.
    EXPECT_EQ(zio_channel_socket_accept(lioc, &err), nullptr);
    // rfind() with position 0 can match only at the start, so a result of 0 is a prefix test. The
    // rest of the message is the system's own text and is left unchecked.
    EXPECT_EQ(take_error(&err).rfind("Unable to accept connection: ", 0), 0u);

    // An adopted pipe is not a socket.
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    EXPECT_EQ(zio_channel_socket_new_fd(fds[0], &err), nullptr);
    EXPECT_EQ(take_error(&err).rfind("Unable to query remote socket address: ", 0), 0u);
    // The refused descriptor was not taken over, so the test still has to close both ends of the
    // pipe.
    close(fds[0]);
    close(fds[1]);
    object_unref(OBJECT(lioc));
    zapi_free_SocketAddress(any);
}

TEST_F(SocketTest, ShortFirstElementEndsTheReadAndPeekLeavesDataQueued)
{
    ZIOChannelSocket *lioc = zio_channel_socket_new();
    SocketAddress *any = inet_address("127.0.0.1", "0");
    ASSERT_EQ(zio_channel_socket_listen_sync(lioc, any, 1, &error_abort), 0);
    SocketAddress *there = inet_address("127.0.0.1", local_port(lioc));
    ZIOChannelSocket *cioc = zio_channel_socket_new();
    ASSERT_EQ(zio_channel_socket_connect_sync(cioc, there, &error_abort), 0);
    // One thread can connect first and accept afterwards, because the kernel completes the TCP
    // handshake for a listening socket and queues the connection.
    ZIOChannelSocket *aioc = zio_channel_socket_accept(lioc, &error_abort);
    ASSERT_NE(aioc, nullptr);
    zio_channel_set_delay(ZIO_CHANNEL(cioc), false);
    zio_channel_set_cork(ZIO_CHANNEL(cioc), true);

    ASSERT_EQ(zio_channel_write_all(ZIO_CHANNEL(cioc), "abc", 3, &error_abort), 0);
    char peek[8] = {};
    struct iovec piov = {peek, sizeof(peek)};
    // The data may arrive in pieces; peek until all three are queued.
    ssize_t n = 0;
    // A peek starts at the front of the queue each time, so n is the total waiting, not an
    // addition: 1 may be followed by 3. The number of tries is limited so that a lasting shortfall
    // ends in a failed check.
    for (int i = 0; i < 1000 && n < 3; i++) {
        n = zio_channel_readv_full(ZIO_CHANNEL(aioc), &piov, 1, nullptr, nullptr,
                                   ZIO_CHANNEL_READ_FLAG_MSG_PEEK, &error_abort);
    }
    ASSERT_EQ(n, 3);
    // The second buffer is filled beforehand so that a single stray byte in it would show.
    char first[5] = {}, second[5] = {'-', '-', '-', '-', '-'};
    struct iovec iov[2] = {{first, 5}, {second, 5}};
    // Three bytes are queued and the first element holds five, so the read must stop there. Going
    // on to the second element would block, as the channel is blocking and nothing more is coming.
    EXPECT_EQ(zio_channel_readv(ZIO_CHANNEL(aioc), iov, 2, &error_abort), 3);
    EXPECT_EQ(std::string(first, 3), "abc");
    EXPECT_EQ(std::string(second, 5), "-----");

    // A would-block read without an error.
    ASSERT_TRUE(zio_channel_set_blocking(ZIO_CHANNEL(aioc), false, &error_abort));
    Error *err = nullptr;
    // The read above consumed the three bytes that the peek had left, so the queue is empty and
    // the peer is still open: neither data nor end of stream.
    EXPECT_EQ(zio_channel_readv(ZIO_CHANNEL(aioc), iov, 2, &err), ZIO_CHANNEL_ERR_BLOCK);
    EXPECT_EQ(err, nullptr);

    for (auto *o : {lioc, cioc, aioc}) {
        object_unref(OBJECT(o));
    }
    zapi_free_SocketAddress(any);
    zapi_free_SocketAddress(there);
}

// Stores the reported condition in the caller's int, which must outlive the watch. Returning FALSE
// makes GLib remove the source after this one dispatch.
gboolean record_condition(ZIOChannel *, GIOCondition cond, gpointer opaque)
{
    *static_cast<int *>(opaque) = int(cond);
    return FALSE;
}

TEST_F(SocketTest, WatchesDispatchOnlyWhatIsReady)
{
    ChannelPair p;
    // Idle and connected: writable, not readable.
    int got = -1;
    zio_channel_add_watch(ZIO_CHANNEL(p.a), GIOCondition(G_IO_IN | G_IO_OUT), record_condition,
                          &got, nullptr);
    EXPECT_TRUE(run_until([&] { return got != -1; }));
    // Both conditions were asked for, so equality with G_IO_OUT alone shows that readiness is
    // filtered and the request is not simply passed back.
    EXPECT_EQ(got, G_IO_OUT);

    // Readable once the peer writes; the watch keeps the socket blocking.
    got = -1;
    // This form returns a reference to the source, so the test can ask after the dispatch whether
    // it was destroyed. The reference has to be dropped by the test.
    GSource *src = zio_channel_add_watch_source(ZIO_CHANNEL(p.a), G_IO_IN, record_condition, &got,
                                                nullptr, nullptr);
    // A few turns of the loop give a wrongly ready watch the chance to fire before the check that
    // nothing was reported.
    for (int i = 0; i < 3; i++) {
        main_loop_wait(true);
    }
    EXPECT_EQ(got, -1);
    ASSERT_EQ(zio_channel_write_all(ZIO_CHANNEL(p.b), "z", 1, &error_abort), 0);
    EXPECT_TRUE(run_until([&] { return got != -1; }));
    EXPECT_EQ(got, G_IO_IN);
    EXPECT_TRUE(g_source_is_destroyed(src));
    g_source_unref(src);
    EXPECT_FALSE(fcntl(p.a->fd, F_GETFL) & O_NONBLOCK);

    // End of stream reads as readable too.
    char c;
    // The byte is taken out first, so that the readiness seen below can come only from the end of
    // stream.
    ASSERT_EQ(zio_channel_read(ZIO_CHANNEL(p.a), &c, 1, &error_abort), 1);
    ASSERT_EQ(zio_channel_shutdown(ZIO_CHANNEL(p.b), ZIO_CHANNEL_SHUTDOWN_WRITE, &error_abort), 0);
    got = -1;
    zio_channel_add_watch(ZIO_CHANNEL(p.a), G_IO_IN, record_condition, &got, nullptr);
    EXPECT_TRUE(run_until([&] { return got != -1; }));
    EXPECT_EQ(got, G_IO_IN);
}

TEST_F(SocketTest, HangUpWatchFiresWhenThePeerCloses)
{
    ChannelPair p;
    // A watch for the hang-up alone waits while the peer is there, even
    // with data to read.
    int hup = -1, both = -1;
    GSource *src = zio_channel_add_watch_source(ZIO_CHANNEL(p.a), G_IO_HUP, record_condition, &hup,
                                                nullptr, nullptr);
    ASSERT_EQ(zio_channel_write_all(ZIO_CHANNEL(p.b), "z", 1, &error_abort), 0);
    for (int i = 0; i < 3; i++) {
        main_loop_wait(true);
    }
    EXPECT_EQ(hup, -1);
    EXPECT_FALSE(g_source_is_destroyed(src));
    // The peer closes: the hang-up alone is reported to the one watch, and
    // both conditions to a watch that asks for both.
    ASSERT_EQ(zio_channel_close(ZIO_CHANNEL(p.b), &error_abort), 0);
    zio_channel_add_watch(ZIO_CHANNEL(p.a), GIOCondition(G_IO_IN | G_IO_HUP), record_condition,
                          &both, nullptr);
    EXPECT_TRUE(run_until([&] { return hup != -1 && both != -1; }));
    EXPECT_EQ(hup, G_IO_HUP);
    // The byte written earlier has not been read, and the peer is gone, so both conditions hold at
    // once and must arrive in a single call.
    EXPECT_EQ(both, G_IO_IN | G_IO_HUP);
    EXPECT_TRUE(g_source_is_destroyed(src));
    g_source_unref(src);
    // A read watch still hears only what it asked for.
    int in = -1;
    zio_channel_add_watch(ZIO_CHANNEL(p.a), G_IO_IN, record_condition, &in, nullptr);
    EXPECT_TRUE(run_until([&] { return in != -1; }));
    // The hang-up still holds here, yet it must be left out of the report because this watch did
    // not ask for it.
    EXPECT_EQ(in, G_IO_IN);
}

TEST_F(SocketTest, ReadShutdownEndsAReadBlockedInAnotherThread)
{
    for (bool tcp : {true, false}) {
        SCOPED_TRACE(tcp ? "tcp" : "unix");
        ZIOChannelSocket *lioc = zio_channel_socket_new();
        std::string path = zuvo_test_tmpdir() + "/rd.sock";
        SocketAddress *addr = tcp ? inet_address("127.0.0.1", "0") : unix_address(path);
        ASSERT_EQ(zio_channel_socket_listen_sync(lioc, addr, 1, &error_abort), 0);
        SocketAddress *there =
            tcp ? inet_address("127.0.0.1", local_port(lioc)) : unix_address(path);
        ZIOChannelSocket *cioc = zio_channel_socket_new();
        ASSERT_EQ(zio_channel_socket_connect_sync(cioc, there, &error_abort), 0);
        ZIOChannelSocket *aioc = zio_channel_socket_accept(lioc, &error_abort);

        // Any value other than 0 would do: the check below then fails if the reader never stored
        // its result.
        std::atomic<ssize_t> result{-100};
        std::thread reader([&] {
            char buf[16];
            result = zio_channel_read(ZIO_CHANNEL(cioc), buf, sizeof(buf), &error_abort);
        });
        g_usleep(50 * 1000); // let it block (a read that had not started also gets 0)
        // The shutdown is made on the reader's own channel while the accepted peer stays open and
        // silent, so the 0 seen by the reader can come only from this call.
        ASSERT_EQ(zio_channel_shutdown(ZIO_CHANNEL(cioc), ZIO_CHANNEL_SHUTDOWN_READ, &error_abort),
                  0);
        reader.join();
        EXPECT_EQ(result.load(), 0);
        for (auto *o : {lioc, cioc, aioc}) {
            object_unref(OBJECT(o));
        }
        zapi_free_SocketAddress(addr);
        zapi_free_SocketAddress(there);
    }
}

TEST_F(SocketTest, ClosingAListenerRemovesItsPathAndForgetsTheDescriptor)
{
    std::string path = zuvo_test_tmpdir() + "/close.sock";
    SocketAddress *addr = unix_address(path);
    ZIOChannelSocket *lioc = zio_channel_socket_new();
    ASSERT_EQ(zio_channel_socket_listen_sync(lioc, addr, 1, &error_abort), 0);
    EXPECT_EQ(access(path.c_str(), F_OK), 0);
    // Here the close is explicit and the object lives on. The descriptor must be back at -1, since
    // a channel that still had one would refuse the next listen as already open.
    EXPECT_EQ(zio_channel_close(ZIO_CHANNEL(lioc), &error_abort), 0);
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    EXPECT_EQ(lioc->fd, -1);
    // A closed channel may listen again.
    ASSERT_EQ(zio_channel_socket_listen_sync(lioc, addr, 1, &error_abort), 0);
    // This time no close is called first: dropping the last reference has to close the listener
    // and remove the path.
    object_unref(OBJECT(lioc));
    EXPECT_NE(access(path.c_str(), F_OK), 0);
    zapi_free_SocketAddress(addr);
}

// ---- Vectored writes ----

// A vector cut from one pattern: element sizes from SIZES, repeated until
// TOTAL bytes are covered; the bytes in order are the pattern's prefix.
struct Vector {
    // The iovec elements point into this buffer, so it must not be resized after construction, and
    // the elements of a copied Vector would still point into the original.
    std::vector<uint8_t> bytes;
    std::vector<struct iovec> iov;
    Vector(std::initializer_list<size_t> sizes, size_t total) : bytes(pattern_bytes(total, 9))
    {
        size_t at = 0;
        // For {8, 4096} and 3145728 bytes this makes 766 full rounds of 4104 bytes, which leaves
        // 2064: one more header of 8 and a last page cut to 2056, 1534 elements in all. At least
        // one size must be above 0, or the loop would make no progress.
        while (at < total) {
            for (size_t n : sizes) {
                n = MIN(n, total - at);
                iov.push_back({bytes.data() + at, n});
                at += n;
                // Without this, the sizes left in the round would each add an empty element at the
                // end, as the minimum with 0 bytes remaining is 0.
                if (at == total) {
                    break;
                }
            }
        }
    }
};

struct VectorCase {
    const char *name;
    // An initializer_list does not own its elements. This works because the table below is at
    // namespace scope, where the arrays behind the lists live as long as the table.
    std::initializer_list<size_t> sizes;
    size_t total;
};

// Page records as the RAM stream lays them out (an 8-byte header in the
// buffer, the page by reference), odd sizes that end sends inside
// elements, empty elements, and more elements than one system call takes.
const VectorCase kVectorCases[] = {
    {"header-and-page", {8, 4096}, 3u << 20},
    {"odd-sizes", {1, 4097, 13, 0, 65537, 997}, 2u << 20},
    {"beyond-iov-max", {1, 2, 3}, 6000},
};

// A small send buffer, so every vector write ends short.
std::pair<ZIOChannelSocket *, ZIOChannelSocket *> small_buffer_pair()
{
    int sv[2];
    EXPECT_EQ(zuvo_socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    // The option is set on the first descriptor only, which makes the first channel of the
    // returned pair the writing end and the second the reading end. Callers drop both references.
    int size = 4096;
    EXPECT_EQ(setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &size, sizeof(size)), 0);
    return {zio_channel_socket_new_fd(sv[0], &error_abort),
            zio_channel_socket_new_fd(sv[1], &error_abort)};
}

// Reads everything the peer sends until end of stream, in small pieces
// with a pause now and then.
std::vector<uint8_t> slow_read_all(ZIOChannelSocket *in)
{
    std::vector<uint8_t> got;
    char buf[1500];
    // The pause comes after reads 0, 64, 128 and so on, thus at most 64 * 1500 = 96000 bytes
    // apart, which lets the sender run into a full buffer again and again.
    for (int i = 0;; i++) {
        ssize_t n = zio_channel_read(ZIO_CHANNEL(in), buf, sizeof(buf), &error_abort);
        if (n <= 0) {
            EXPECT_EQ(n, 0);
            return got;
        }
        got.insert(got.end(), buf, buf + n);
        if (i % 64 == 0) {
            g_usleep(200);
        }
    }
}

TEST_F(SocketTest, VectorWritesResumeAfterShortWritesToASlowReader)
{
    BzlReleased unlocked;
    for (const VectorCase &c : kVectorCases) {
        SCOPED_TRACE(c.name);
        Vector v(c.sizes, c.total);
        auto [out, in] = small_buffer_pair();
        std::vector<uint8_t> got;
        // The pointer is captured as a copy under its own name because C++17 does not let a lambda
        // capture a structured binding by reference. The result is read by the test only after the
        // join.
        std::thread reader([&, in = in] { got = slow_read_all(in); });
        // The call blocks whenever the small buffer is full, so it can finish only because the
        // reader is already running in its thread.
        EXPECT_EQ(zio_channel_writev_all(ZIO_CHANNEL(out), v.iov.data(), v.iov.size(),
                                         &error_abort),
                  0);
        // The reader collects until end of stream, so without this shutdown the join below would
        // not return.
        zio_channel_shutdown(ZIO_CHANNEL(out), ZIO_CHANNEL_SHUTDOWN_WRITE, &error_abort);
        reader.join();
        EXPECT_EQ(got.size(), v.bytes.size());
        EXPECT_TRUE(got == v.bytes);
        object_unref(OBJECT(out));
        object_unref(OBJECT(in));
    }
}

// Non-blocking: each call returns what the socket took, ending inside
// elements as it may; a full socket is the would-block result with no
// error; resuming from the returned count keeps the stream whole.
TEST_F(SocketTest, NonBlockingVectorWritesReturnWhatWentThenWouldBlock)
{
    for (const VectorCase &c : kVectorCases) {
        SCOPED_TRACE(c.name);
        Vector v(c.sizes, c.total);
        auto [out, in] = small_buffer_pair();
        // One thread plays both ends in turn, so neither may block: a blocked write would keep it
        // from draining, and a blocked read from writing.
        ASSERT_TRUE(zio_channel_set_blocking(ZIO_CHANNEL(out), false, &error_abort));
        ASSERT_TRUE(zio_channel_set_blocking(ZIO_CHANNEL(in), false, &error_abort));
        std::vector<uint8_t> got;
        // elem is the first element not completely sent, and skip is how much of it has gone.
        // Between writes skip is smaller than that element's length, or 0 when nothing is left.
        // blocked counts full-socket results, and inside the writes that ended within an element.
        size_t elem = 0, skip = 0, blocked = 0, inside = 0;
        // The second condition is needed because the last bytes written are still in the socket
        // when elem reaches the end.
        while (elem < v.iov.size() || got.size() < v.bytes.size()) {
            // Write until the socket is full.
            while (elem < v.iov.size()) {
                // The remaining elements are copied for each call so that only the copy's first
                // one is trimmed. v.iov keeps its full lengths, on which the counting below
                // relies.
                std::vector<struct iovec> rest(v.iov.begin() + long(elem), v.iov.end());
                rest[0].iov_base = static_cast<uint8_t *>(rest[0].iov_base) + skip;
                rest[0].iov_len -= skip;
                Error *err = nullptr;
                ssize_t n = zio_channel_writev(ZIO_CHANNEL(out), rest.data(), rest.size(), &err);
                if (n == ZIO_CHANNEL_ERR_BLOCK) {
                    EXPECT_EQ(err, nullptr);
                    blocked++;
                    break;
                }
                ASSERT_GT(n, 0) << take_error(&err);
                size_t left = size_t(n);
                // With lengths 8, 4096, 8, 4096 and n = 1000, the header takes 8 and the page is
                // entered with skip 992. If the next n is 4000, the page's other 3104 bytes leave
                // 896, the header leaves 888, and skip becomes 888 in the fourth element. Empty
                // elements are passed even with nothing left, so the rest does not begin with one.
                while (elem < v.iov.size() && left >= v.iov[elem].iov_len - skip) {
                    left -= v.iov[elem].iov_len - skip;
                    skip = 0;
                    elem++;
                }
                // Added, not assigned, for a write that ends in the element where it began: skip
                // 992 and n = 1000 give 1992.
                skip += left;
                inside += skip != 0;
            }
            // Then drain it.
            char buf[8192];
            ssize_t r;
            // Draining stops at the would-block result, which is checked below. A 0 would mean end
            // of stream, which must not happen while the writer is open.
            while ((r = zio_channel_read(ZIO_CHANNEL(in), buf, sizeof(buf), nullptr)) > 0) {
                got.insert(got.end(), buf, buf + r);
            }
            ASSERT_EQ(r, ZIO_CHANNEL_ERR_BLOCK);
        }
        EXPECT_TRUE(got == v.bytes);
        // This holds for the cases of 3 MiB and 2 MiB. The one of 6000 bytes may go through
        // without filling the socket or stopping inside an element.
        if (c.total > 1u << 20) {
            EXPECT_GT(blocked, 0u);
            EXPECT_GT(inside, 0u); // some writes ended inside an element
        }
        object_unref(OBJECT(out));
        object_unref(OBJECT(in));
    }
}

// At file scope because a signal handler gets no pointer of its own to work with.
std::atomic<int> interrupts{0};

void count_interrupt(int)
{
    interrupts++;
}

// Signals that interrupt a blocked vector write (no automatic restart)
// neither fail it nor lose or repeat bytes.
TEST_F(SocketTest, InterruptedVectorWritesCarryOn)
{
    BzlReleased unlocked;
    struct sigaction sa = {}, old = {};
    sa.sa_handler = count_interrupt;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = 0;
    // The handler has to be in place before the threads start, since the default action of SIGUSR1
    // ends the process.
    ASSERT_EQ(sigaction(SIGUSR1, &sa, &old), 0);
    interrupts = 0;

    Vector v({8, 4096}, 4u << 20);
    auto [out, in] = small_buffer_pair();
    std::atomic<bool> started{false}, done{false};
    // Written by the writer thread before it raises started, and read by the kicker only after it
    // has seen that flag, so the plain variable needs no lock.
    pthread_t writer_thread = {};
    int wrote = 1;
    std::thread writer([&, out = out] {
        writer_thread = pthread_self();
        started = true;
        wrote = zio_channel_writev_all(ZIO_CHANNEL(out), v.iov.data(), v.iov.size(), &error_abort);
        done = true;
        zio_channel_shutdown(ZIO_CHANNEL(out), ZIO_CHANNEL_SHUTDOWN_WRITE, &error_abort);
    });
    std::thread kicker([&] {
        while (!started) {
            g_usleep(100);
        }
        while (!done) {
            // The signal is aimed at the writer thread. One sent to the whole process might be
            // taken by another thread, such as the one reading, and leave the write undisturbed.
            pthread_kill(writer_thread, SIGUSR1);
            g_usleep(300);
        }
    });
    // The delay gives the writer time to fill the small buffer and block before any reading makes
    // room.
    g_usleep(1000);
    std::vector<uint8_t> got = slow_read_all(in);
    writer.join();
    kicker.join();
    // Restored only after the kicker has been joined, so that no late signal meets the old action.
    sigaction(SIGUSR1, &old, nullptr);
    EXPECT_EQ(wrote, 0);
    EXPECT_GT(interrupts.load(), 0);
    EXPECT_TRUE(got == v.bytes);
    object_unref(OBJECT(out));
    object_unref(OBJECT(in));
}

// A datagram socket sends each element as a datagram of its own.
TEST_F(SocketTest, DatagramVectorsSendOneDatagramPerElement)
{
    int sv[2];
    ASSERT_EQ(zuvo_socketpair(AF_UNIX, SOCK_DGRAM, 0, sv), 0);
    ZIOChannelSocket *out = zio_channel_socket_new_fd(sv[0], &error_abort);
    char a[] = "ab", b[] = "cde", c[] = "f";
    struct iovec iov[3] = {{a, 2}, {b, 3}, {c, 1}};
    // The result is the sum over the datagrams, 2 + 3 + 1 = 6. The lengths leave out the
    // terminating zeros of the arrays.
    EXPECT_EQ(zio_channel_writev(ZIO_CHANNEL(out), iov, 3, &error_abort), 6);
    for (const char *want : {"ab", "cde", "f"}) {
        char buf[16] = {};
        // Received straight from the descriptor, one datagram per call. MSG_DONTWAIT turns a
        // missing datagram into -1, and the MAX makes that an empty string instead of a huge
        // length.
        ssize_t n = recv(sv[1], buf, sizeof(buf), MSG_DONTWAIT);
        EXPECT_EQ(std::string(buf, size_t(MAX(n, 0))), want);
    }
    object_unref(OBJECT(out));
    close(sv[1]);
}

TEST_F(SocketTest, NewFdPicksTheKindByDescriptor)
{
    int sv[2];
    ASSERT_EQ(zuvo_socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    ZIOChannel *s = zio_channel_new_fd(sv[0], &error_abort);
    // The cast gives null when the object is not of the named type, so a non-null result proves
    // which kind was chosen.
    EXPECT_NE(object_dynamic_cast(OBJECT(s), TYPE_ZIO_CHANNEL_SOCKET), nullptr);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    ZIOChannel *f = zio_channel_new_fd(fds[0], &error_abort);
    EXPECT_NE(object_dynamic_cast(OBJECT(f), "zio-channel-file"), nullptr);
    object_unref(OBJECT(s));
    object_unref(OBJECT(f));
    // The channels took over sv[0] and fds[0] and close them with their last reference. The two
    // other ends were not handed over.
    close(sv[1]);
    close(fds[1]);
}

// Descriptors sent with bytes arrive as new close-on-exec descriptors of
// the same open files, in order; a peek leaves them queued; a plain read
// of a message with descriptors brings the bytes without them.
TEST_F(SocketTest, DescriptorsTravelWithTheBytesOnALocalSocket)
{
    ChannelPair p;
    ZIOChannel *a = ZIO_CHANNEL(p.a), *b = ZIO_CHANNEL(p.b);
    Error *err = nullptr;
    int pipes[2][2];
    ASSERT_EQ(pipe(pipes[0]), 0);
    ASSERT_EQ(pipe(pipes[1]), 0);
    // The writing ends are sent and the reading ends kept, so a byte written to a received
    // descriptor can be looked for in the matching original pipe.
    int send_fds[2] = {pipes[0][1], pipes[1][1]};
    char msg[] = "fd";
    struct iovec iov = {msg, 2};
    // Without the feature the channel refuses descriptors both ways.
    EXPECT_EQ(zio_channel_writev_full(a, &iov, 1, send_fds, 2, 0, &err), -1);
    error_free(err);
    // The pointer must be null again before it is passed to the next call that is expected to
    // fail.
    err = nullptr;
    // Both ends need the feature, one to send descriptors and the other to receive them. Peeking
    // is set by hand as well, since the pair starts with shutdown only.
    zio_channel_set_feature(a, ZIO_CHANNEL_FEATURE_FD_PASS);
    zio_channel_set_feature(b, ZIO_CHANNEL_FEATURE_FD_PASS);
    zio_channel_set_feature(b, ZIO_CHANNEL_FEATURE_READ_MSG_PEEK);
    // One more than the limit of 16. The refusal must come before any byte is sent, or the reads
    // below would find more than the two bytes of the next message.
    int many[17] = {};
    EXPECT_EQ(zio_channel_writev_full(a, &iov, 1, many, 17, 0, &err), -1);
    EXPECT_EQ(take_error(&err), "Only 16 FDs can be sent, got 17: Invalid argument");
    ASSERT_EQ(zio_channel_writev_full(a, &iov, 1, send_fds, 2, 0, &error_abort), 2);

    char buf[8] = {};
    struct iovec in = {buf, sizeof(buf)};
    int *fds = nullptr;
    // A value that cannot be right, so the check after the peek shows that the call itself set the
    // count to 0.
    size_t nfds = 99;
    EXPECT_EQ(zio_channel_readv_full(b, &in, 1, &fds, &nfds, ZIO_CHANNEL_READ_FLAG_MSG_PEEK,
                                     &error_abort),
              2);
    EXPECT_EQ(nfds, 0u);
    EXPECT_EQ(fds, nullptr);
    // The caller becomes the owner of the array and of the descriptors in it: each is closed in
    // the loop, and the array is freed after it.
    EXPECT_EQ(zio_channel_readv_full(b, &in, 1, &fds, &nfds, 0, &error_abort), 2);
    EXPECT_EQ(std::string(buf, 2), "fd");
    ASSERT_EQ(nfds, 2u);
    for (size_t i = 0; i < 2; i++) {
        EXPECT_NE(fds[i], send_fds[i]);
        EXPECT_EQ(fcntl(fds[i], F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
        // Each descriptor gets a byte of its own, '0' for the first and '1' for the second, so a
        // swapped order would send the wrong byte to a pipe.
        char c = char('0' + i);
        ASSERT_EQ(write(fds[i], &c, 1), 1);
        char got = 0;
        ASSERT_EQ(read(pipes[i][0], &got, 1), 1);
        EXPECT_EQ(got, c);
        close(fds[i]);
    }
    g_free(fds);

    // The same bytes sent with a descriptor, read without asking for one.
    ASSERT_EQ(zio_channel_writev_full(a, &iov, 1, send_fds, 1, 0, &error_abort), 2);
    // This form has no place to return descriptors, so the read must still succeed and count only
    // the two bytes.
    EXPECT_EQ(zio_channel_readv(b, &in, 1, &error_abort), 2);
    for (auto &pp : pipes) {
        close(pp[0]);
        close(pp[1]);
    }
}

} // namespace
