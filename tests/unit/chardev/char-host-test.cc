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

#include "chardev/char-fe.h"
#include "chardev/char-win.h"
#include "system/bzl.h"
#include "test-util.h"
#include "util/config-file.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "util/module.h"

namespace
{

struct Peer {
    pid_t pid = -1;
    int to = -1;   // its standard input
    int from = -1; // its standard output
};

// Starts ARGV with pipes on its standard input and output.
Peer spawn(const std::vector<std::string> &argv)
{
    int in[2], out[2];
    Peer p;
    if (pipe(in) != 0 || pipe(out) != 0) {
        return p;
    }
    p.pid = fork();
    if (p.pid == 0) {
        dup2(in[0], 0);
        dup2(out[1], 1);
        for (int fd : {in[0], in[1], out[0], out[1]}) {
            close(fd);
        }
        std::vector<char *> args;
        for (const auto &a : argv) {
            args.push_back(const_cast<char *>(a.c_str()));
        }
        args.push_back(nullptr);
        execvp(args[0], args.data());
        _exit(127);
    }
    close(in[0]);
    close(out[1]);
    p.to = in[1];
    p.from = out[0];
    return p;
}

int reap(Peer &p)
{
    if (p.to >= 0) {
        close(p.to);
    }
    if (p.from >= 0) {
        close(p.from);
    }
    int status = 0;
    waitpid(p.pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Reads exactly N bytes from FD (with a generous limit on waiting).
std::string read_n(int fd, size_t n)
{
    std::string got;
    for (int i = 0; i < 600 && got.size() < n; i++) {
        struct pollfd pfd = {.fd = fd, .events = POLLIN, .revents = 0};
        if (poll(&pfd, 1, 100) <= 0) {
            continue;
        }
        char buf[8192];
        ssize_t r = read(fd, buf, std::min(sizeof(buf), n - got.size()));
        if (r <= 0) {
            break;
        }
        got.append(buf, size_t(r));
    }
    return got;
}

struct Sink {
    CharFrontend fe = {};
    int room = 1 << 20;
    std::string input;
    std::vector<int> chunks;
};

int sink_can_read(void *opaque)
{
    return static_cast<Sink *>(opaque)->room;
}

void sink_read(void *opaque, const uint8_t *buf, int size)
{
    Sink *s = static_cast<Sink *>(opaque);
    s->input.append(reinterpret_cast<const char *>(buf), size);
    s->chunks.push_back(size);
}

class HostBackendTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        static bool ready;
        if (!ready) {
            module_call_init(MODULE_INIT_ZOM);
            zuvo_add_opts(&zuvo_chardev_opts);
            if (!zuvo_get_aio_context()) {
                zuvo_init_main_loop(&error_abort);
            }
            ready = true;
        }
        signal(SIGPIPE, SIG_IGN);
        setenv("XDG_RUNTIME_DIR", zuvo_test_tmpdir().c_str(), 1);
        bzl_lock();
    }
    void TearDown() override
    {
        zuvo_opts_reset(&zuvo_chardev_opts);
        bzl_unlock();
    }
    static Chardev *create(const std::string &text, Error **errp)
    {
        ZuvoOpts *opts = zuvo_opts_parse(&zuvo_chardev_opts, text.c_str(), true, &error_abort);
        Chardev *chr = zuvo_chr_new_from_opts(opts, nullptr, errp);
        zuvo_opts_del(opts);
        return chr;
    }
    static void attach(Sink *sink, Chardev *chr)
    {
        ASSERT_TRUE(zuvo_chr_fe_init(&sink->fe, chr, &error_abort));
        zuvo_chr_fe_set_handlers(&sink->fe, sink_can_read, sink_read, nullptr, nullptr, sink,
                                 nullptr, true);
    }
    static void poll_until(Sink *sink, size_t want)
    {
        for (int i = 0; i < 20000 && sink->input.size() < want; i++) {
            main_loop_wait(true);
            if (sink->input.size() < want) {
                g_usleep(500);
            }
        }
    }
};

TEST_F(HostBackendTest, PipeWaitsForItsClientAndCarriesBothWays)
{
    std::string path = zuvo_test_tmpdir() + "/com_1";
    std::atomic<bool> client_started{false};
    Peer peer;
    std::thread starter([&] {
        // The client comes only once the pipe exists, a little later.
        for (int i = 0; i < 6000 && access(path.c_str(), F_OK) != 0; i++) {
            g_usleep(10000);
        }
        g_usleep(100000);
        client_started = true;
        peer = spawn({"socat", "-", "UNIX-CONNECT:" + path});
    });
    Chardev *chr = create("pipe,id=p,path=com_1", &error_abort);
    EXPECT_TRUE(client_started.load()); // the open waited for it
    starter.join();
    Sink sink;
    attach(&sink, chr);

    const std::string up("from \x03\r\n\x11\x13 peer", 16);
    ASSERT_EQ(write(peer.to, up.data(), up.size()), ssize_t(up.size()));
    poll_until(&sink, up.size());
    EXPECT_EQ(sink.input, up);
    EXPECT_EQ(zuvo_chr_fe_write_all(&sink.fe, reinterpret_cast<const uint8_t *>("to peer"), 7), 7);
    EXPECT_EQ(read_n(peer.from, 7), "to peer");

    // A second client is refused while the first is connected.
    Peer second = spawn({"socat", "-u", "/dev/null", "UNIX-CONNECT:" + path});
    EXPECT_NE(reap(second), 0);

    object_unparent(OBJECT(chr));
    EXPECT_NE(access(path.c_str(), F_OK), 0); // removed with the device
    reap(peer);
}

TEST_F(HostBackendTest, PipeAndSerialErrors)
{
    struct Case {
        const char *text;
        const char *error_start;
    } cases[] = {
        {"pipe,id=e", "chardev: pipe: no device path given"},
        {"serial,id=e", "chardev: serial/tty: no device path given"},
        {"pipe,id=e,path=../escape", "Failed CreateNamedPipe"},
        {"serial,id=e,path=/nonexistent/tty", "Failed CreateFile"},
        {"serial,id=e,path=/dev/null", "Failed SetupComm"},
    };
    for (const Case &c : cases) {
        Error *err = nullptr;
        EXPECT_EQ(create(c.text, &err), nullptr) << c.text;
        ASSERT_NE(err, nullptr) << c.text;
        EXPECT_EQ(std::string(error_get_pretty(err)).rfind(c.error_start, 0), 0u)
            << c.text << ": " << error_get_pretty(err);
        error_free(err);
    }
}

class SerialPtyTest : public HostBackendTest
{
  protected:
    Peer socat;
    std::string a, b;
    void SetUp() override
    {
        HostBackendTest::SetUp();
        a = zuvo_test_tmpdir() + "/pty-a";
        b = zuvo_test_tmpdir() + "/pty-b";
        socat = spawn({"socat", "pty,raw,echo=0,link=" + a, "pty,raw,echo=0,link=" + b});
        for (int i = 0; i < 6000 && (access(a.c_str(), F_OK) || access(b.c_str(), F_OK)); i++) {
            g_usleep(10000);
        }
        ASSERT_EQ(access(b.c_str(), F_OK), 0);
    }
    void TearDown() override
    {
        kill(socat.pid, SIGTERM);
        reap(socat);
        HostBackendTest::TearDown();
    }
};

TEST_F(SerialPtyTest, ControlBytesUnchangedBothWays)
{
    Chardev *chr = create("serial,id=s,path=" + a, &error_abort);
    Sink sink;
    attach(&sink, chr);
    int peer = open(b.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(peer, 0);
    const std::string bytes("\x03\x0d\x11\x13\x0a\x7f", 6);
    ASSERT_EQ(write(peer, bytes.data(), bytes.size()), ssize_t(bytes.size()));
    poll_until(&sink, bytes.size());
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
    for (int room : {16, 1 << 20}) {
        SCOPED_TRACE(room);
        Chardev *chr = create("serial,id=s,path=" + a, &error_abort);
        Sink sink;
        sink.room = room;
        attach(&sink, chr);
        int peer = open(b.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(peer, 0);
        std::string data(6000, 'z');
        std::thread writer([&] {
            ssize_t r = write(peer, data.data(), data.size());
            (void)r;
        });
        poll_until(&sink, data.size());
        writer.join();
        EXPECT_EQ(sink.input, data);
        int biggest = 0;
        for (int c : sink.chunks) {
            biggest = std::max(biggest, c);
        }
        EXPECT_EQ(biggest, std::min(room, biggest));
        EXPECT_LE(biggest, 4096);
        if (room == 16) {
            EXPECT_EQ(biggest, 16);
        }
        close(peer);
        object_unparent(OBJECT(chr));
    }
}

TEST_F(HostBackendTest, ConsoleWritesStandardOutput)
{
    int p[2];
    ASSERT_EQ(pipe(p), 0);
    HANDLE old_out = GetStdHandle(STD_OUTPUT_HANDLE);
    SetStdHandle(STD_OUTPUT_HANDLE, zuvo_win32_file_from_fd(p[1]));
    Chardev *chr = create("console,id=c", &error_abort);
    Sink sink;
    attach(&sink, chr);
    EXPECT_EQ(zuvo_chr_fe_write_all(&sink.fe, reinterpret_cast<const uint8_t *>("con"), 3), 3);
    object_unparent(OBJECT(chr)); // keeps the process's handle open
    EXPECT_EQ(read_n(p[0], 3), "con");
    CloseHandle(GetStdHandle(STD_OUTPUT_HANDLE));
    SetStdHandle(STD_OUTPUT_HANDLE, old_out);
    close(p[0]);
}

} // namespace
