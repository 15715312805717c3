// Named pipe and COM port back ends against socat: the pipe waits for its
// client, carries both directions and refuses a second client; a COM port
// on one end of a pty pair passes control bytes unchanged both ways and
// reads no more per poll than the front end takes (and at most 4096).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "backends/rng.h"
#include "chardev/char-win.h"
#include "zom/object_interfaces.h"
#include "chardev-test-util.h"
#include "system/bzl.h"
#include "test-util.h"
#include "util/config-file.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"

namespace
{

// Reads exactly N bytes from FD (with a generous limit on waiting).
std::string read_n(int fd, size_t n)
{
    // Each pass waits at most 100 ms, so a silent peer costs about a minute at worst. The string
    // then comes back shorter than n and the caller's comparison fails, instead of the test
    // hanging.
    std::string got;
    for (int i = 0; i < 600 && got.size() < n; i++) {
        struct pollfd pfd = {.fd = fd, .events = POLLIN, .revents = 0};
        if (poll(&pfd, 1, 100) <= 0) {
            continue;
        }
        char buf[8192];
        // The request is capped at what is still wanted, so bytes beyond the first n stay in the
        // descriptor for a later read.
        ssize_t r = read(fd, buf, std::min(sizeof(buf), n - got.size()));
        // End of file or an error ends the wait early; what has arrived so far is still returned.
        if (r <= 0) {
            break;
        }
        got.append(buf, size_t(r));
    }
    return got;
}

// Test bodies run with the bzl lock held, from the end of SetUp to TearDown. XDG_RUNTIME_DIR
// points at the test's own directory, which is where a relative pipe path such as com_1 appears as
// a socket.
class HostBackendTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        chardev_test_init();
        // A write to a peer that has already left then fails with EPIPE instead of ending the
        // whole test process.
        signal(SIGPIPE, SIG_IGN);
        setenv("XDG_RUNTIME_DIR", zuvo_test_tmpdir().c_str(), 1);
        bzl_lock();
    }
    void TearDown() override
    {
        // The option list is global and outlives a test, so it is emptied before another test
        // creates devices.
        zuvo_opts_reset(&zuvo_chardev_opts);
        bzl_unlock();
    }
    static Chardev *create(const std::string &text, Error **errp)
    {
        return chardev_test_create(text, errp);
    }
};

TEST_F(HostBackendTest, PipeWaitsForItsClientAndCarriesBothWays)
{
    std::string path = zuvo_test_tmpdir() + "/com_1";
    // Set by the starter thread and read by the main one, hence atomic. peer needs no such care:
    // it is assigned in the thread and first used after the join.
    std::atomic<bool> client_started{false};
    TestPeer peer;
    // The create call below blocks until a client connects, so the client has to be started from
    // another thread.
    std::thread starter([&] {
        // The client comes only once the pipe exists, a little later.
        for (int i = 0; i < 6000 && access(path.c_str(), F_OK) != 0; i++) {
            g_usleep(10000);
        }
        // The pause keeps the client away for a while after the pipe appears, so an open that did
        // not wait would return with client_started still false. The flag is set before the spawn,
        // so it is true before any connection can exist.
        g_usleep(100000);
        client_started = true;
        peer = TestPeer::spawn({"socat", "-", "UNIX-CONNECT:" + path});
    });
    Chardev *chr = create("pipe,id=p,path=com_1", &error_abort);
    EXPECT_TRUE(client_started.load()); // the open waited for it
    starter.join();
    TestSink sink;
    // Far more room than the test sends, so the sink never holds the device back.
    sink.room = 1 << 20;
    sink.attach(chr);

    // The literal has 15 characters; the length of 16 takes in its terminating NUL, so a zero byte
    // crosses the pipe as well.
    const std::string up("from \x03\r\n\x11\x13 peer", 16);
    ASSERT_EQ(write(peer.to, up.data(), up.size()), ssize_t(up.size()));
    sink.poll_until(up.size());
    EXPECT_EQ(sink.input, up);
    EXPECT_EQ(zuvo_chr_fe_write_all(&sink.fe, reinterpret_cast<const uint8_t *>("to peer"), 7), 7);
    EXPECT_EQ(read_n(peer.from, 7), "to peer");

    // A second client is refused while the first is connected.
    TestPeer second = TestPeer::spawn({"socat", "-u", "/dev/null", "UNIX-CONNECT:" + path});
    // With -u and /dev/null as its source, socat would copy nothing and exit with 0 had it been
    // let in, so a non-zero status means that the connection was refused.
    EXPECT_NE(second.reap(), 0);

    object_unparent(OBJECT(chr));
    EXPECT_NE(access(path.c_str(), F_OK), 0); // removed with the device
    peer.reap();
}

TEST_F(HostBackendTest, PipeAndSerialErrors)
{
    // error_start is only the beginning of the expected message. The /dev/null row gets past
    // opening the path and fails at SetupComm, because the file exists but is not a terminal.
    struct Case {
        const char *text;
        const char *error_start;
    } cases[] = {
        {"pipe,id=e", "chardev: pipe: no device path given"},
        {"serial,id=e", "chardev: serial/tty: no device path given"},
        {"pipe,id=e,path=../escape",
         "Failed CreateNamedPipe: The filename, directory name, or volume label syntax is "
         "incorrect."},
        {"serial,id=e,path=/nonexistent/tty",
         "Failed CreateFile: The system cannot find the path specified."},
        {"serial,id=e,path=/dev/null", "Failed SetupComm"},
    };
    for (const Case &c : cases) {
        Error *err = nullptr;
        EXPECT_EQ(create(c.text, &err), nullptr) << c.text;
        ASSERT_NE(err, nullptr) << c.text;
        // rfind with position 0 can match only at the very start, which makes this a prefix test:
        // "Failed SetupComm" passes whatever reason follows it.
        EXPECT_EQ(std::string(error_get_pretty(err)).rfind(c.error_start, 0), 0u)
            << c.text << ": " << error_get_pretty(err);
        error_free(err);
    }
}

// socat joins two pseudo terminals and forwards bytes between them. The device under test opens
// link a as its COM port, while the test plays the remote side on link b.
class SerialPtyTest : public HostBackendTest
{
  protected:
    TestPeer socat;
    std::string a, b;
    void SetUp() override
    {
        HostBackendTest::SetUp();
        a = zuvo_test_tmpdir() + "/pty-a";
        b = zuvo_test_tmpdir() + "/pty-b";
        socat = TestPeer::spawn({"socat", "pty,raw,echo=0,link=" + a, "pty,raw,echo=0,link=" + b});
        // access returns 0 once a link exists, so the loop goes on while either one is absent, for
        // about a minute at most.
        for (int i = 0; i < 6000 && (access(a.c_str(), F_OK) || access(b.c_str(), F_OK)); i++) {
            g_usleep(10000);
        }
        ASSERT_EQ(access(b.c_str(), F_OK), 0);
    }
    // The peer's end, raw from the start: socat makes its links before it
    // has set their modes, and a terminal still cooking its output would
    // change the bytes written into it.
    int open_peer()
    {
        // O_NOCTTY keeps the pty from becoming the controlling terminal of the test process. A
        // failed open is returned as -1, which the callers assert on.
        int fd = open(b.c_str(), O_RDWR | O_NOCTTY);
        struct termios t;
        if (fd >= 0 && tcgetattr(fd, &t) == 0) {
            cfmakeraw(&t);
            tcsetattr(fd, TCSANOW, &t);
        }
        return fd;
    }
    void TearDown() override
    {
        // socat would go on forwarding by itself, so it is told to stop before it is waited for.
        socat.signal(SIGTERM);
        socat.reap();
        HostBackendTest::TearDown();
    }
};

TEST_F(SerialPtyTest, ControlBytesUnchangedBothWays)
{
    Chardev *chr = create("serial,id=s,path=" + a, &error_abort);
    TestSink sink;
    sink.room = 1 << 20;
    sink.attach(chr);
    int peer = open_peer();
    ASSERT_GE(peer, 0);
    // A terminal in its usual mode would act on these bytes: interrupt, carriage return, the two
    // flow control characters, line feed and delete. Their unchanged arrival shows that neither
    // end interprets them.
    const std::string bytes("\x03\x0d\x11\x13\x0a\x7f", 6);
    ASSERT_EQ(write(peer, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    sink.poll_until(bytes.size());
    EXPECT_EQ(sink.input, bytes);
    EXPECT_EQ(zuvo_chr_fe_write_all(&sink.fe, reinterpret_cast<const uint8_t *>(bytes.data()),
                                    int(bytes.size())),
              int(bytes.size()));
    EXPECT_EQ(read_n(peer, bytes.size()), bytes);
    close(peer);
    object_unparent(OBJECT(chr));
}

TEST_F(SerialPtyTest, PerPollNoMoreThanTheFrontEndTakes)
{
    // The first room is far below the limit of 4096 per poll and the second far above it, so each
    // of the two bounds is the deciding one once.
    for (int room : {16, 1 << 20}) {
        SCOPED_TRACE(room);
        Chardev *chr = create("serial,id=s,path=" + a, &error_abort);
        TestSink sink;
        sink.room = room;
        // Steady keeps the room at its value after each delivery; otherwise 6000 bytes could not
        // pass a front end with room for 16.
        sink.steady = true;
        sink.attach(chr);
        int peer = open_peer();
        ASSERT_GE(peer, 0);
        std::string data(6000, 'z');
        // The write may block until the pty is drained, and the draining happens in poll_until on
        // this thread, so the writer needs its own.
        std::thread writer([&] {
            ssize_t r = write(peer, data.data(), data.size());
            (void)r;
        });
        sink.poll_until(data.size());
        writer.join();
        EXPECT_EQ(sink.input, data);
        int biggest = 0;
        for (int c : sink.chunks) {
            biggest = std::max(biggest, c);
        }
        // This holds exactly when biggest is no larger than room.
        EXPECT_EQ(biggest, std::min(room, biggest));
        EXPECT_LE(biggest, 4096);
        // With much more data than room, at least one chunk must fill the room completely, not
        // merely stay below it.
        if (room == 16) {
            EXPECT_EQ(biggest, 16);
        }
        close(peer);
        object_unparent(OBJECT(chr));
    }
}

// An entropy daemon in python3 on the other end of a pipe: it answers each
// "0x02 N" (read N bytes, blocking) with the next N bytes of a counter.
constexpr char kEgdPeer[] = R"(
import os, socket, sys, time
path = sys.argv[1]
for _ in range(6000):
    if os.path.exists(path):
        break
    time.sleep(0.01)
s = socket.socket(socket.AF_UNIX)
s.connect(path)
sent, buf = 0, b""
while True:
    d = s.recv(4096)
    if not d:
        break
    buf += d
    while len(buf) >= 2:
        if buf[0] != 2:
            sys.exit(2)
        n, buf = buf[1], buf[2:]
        s.sendall(bytes((sent + i) % 251 for i in range(n)))
        sent += n
)";

// Filled by got_entropy, which ignores its opaque pointer, so the result lives at file level and
// the test clears it first.
std::vector<uint8_t> entropy;

void got_entropy(void *, const void *data, size_t size)
{
    auto *p = static_cast<const uint8_t *>(data);
    // Appends, because one request may be answered in several pieces.
    entropy.insert(entropy.end(), p, p + size);
}

TEST_F(HostBackendTest, RngEgdOverAPipeToAnEntropyDaemon)
{
    std::string path = zuvo_test_tmpdir() + "/egd";
    // The daemon is started first since opening the pipe waits for a client; the script itself
    // retries until the path exists.
    TestPeer peer = TestPeer::spawn({"python3", "-c", kEgdPeer, path});
    Chardev *chr = create("pipe,id=egd,path=egd", &error_abort);
    ASSERT_TRUE(user_creatable_add_from_str("rng-egd,id=rng,chardev=egd", &error_abort));
    Object *obj = object_resolve_path_component(object_get_objects_root(), "rng");
    ASSERT_NE(obj, nullptr);
    entropy.clear();
    // A length in the protocol is one byte, so 600 bytes cannot be asked for in a single message
    // and the back end has to split the request.
    rng_backend_request_entropy(RNG_BACKEND(obj), 600, got_entropy, nullptr);
    for (int i = 0; i < 20000 && entropy.size() < 600; i++) {
        main_loop_wait(true);
        g_usleep(500);
    }
    std::vector<uint8_t> want(600);
    for (size_t i = 0; i < want.size(); i++) {
        // The daemon's counter runs on across messages and wraps at 251, so want[250] is 250 and
        // want[251] is 0. A lost, repeated or swapped block would shift the sequence.
        want[i] = uint8_t(i % 251);
    }
    EXPECT_EQ(entropy, want);
    // The rng object uses the character device, so it is deleted first.
    EXPECT_TRUE(user_creatable_del("rng", &error_abort));
    object_unparent(OBJECT(chr));
    // The script leaves with 0 when the pipe closes and with 2 when it meets a command byte other
    // than 2, so this also checks what the back end sent.
    EXPECT_EQ(peer.reap(), 0);
}

TEST_F(HostBackendTest, ConsoleWritesStandardOutput)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    HANDLE old_out = GetStdHandle(STD_OUTPUT_HANDLE);
    // The pipe's write end takes the place of the process's standard output before the device is
    // created; the old handle is kept so that it can be put back.
    SetStdHandle(STD_OUTPUT_HANDLE, zuvo_win32_file_from_fd(p[1]));
    Chardev *chr = create("console,id=c", &error_abort);
    TestSink sink;
    sink.room = 1 << 20;
    sink.attach(chr);
    EXPECT_EQ(zuvo_chr_fe_write_all(&sink.fe, reinterpret_cast<const uint8_t *>("con"), 3), 3);
    object_unparent(OBJECT(chr)); // keeps the process's handle open
    // The device is gone by now, but bytes already written stay readable in the pipe.
    EXPECT_EQ(read_n(p[0], 3), "con");
    CloseHandle(GetStdHandle(STD_OUTPUT_HANDLE));
    SetStdHandle(STD_OUTPUT_HANDLE, old_out);
    close(p[0]);
}

} // namespace
