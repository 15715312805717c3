// The socket device: guest-style output through a UNIX socket device
// against send(2) on the same kind of socket (the device should reach about
// 0.8 of it), and input to a front end that takes one byte per call (at
// least 20 MB/s is the aim).
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "bench-tmpdir.h"
#include "../tests/unit/chardev/chardev-setup.h"
#include "../tests/unit/main-loop-util.h"
#include "chardev/char-fe.h"
#include "chardev/char.h"
#include "system/bzl.h"
#include "util/config-file.h"
#include "util/error.h"
#include "util/main-loop.h"

namespace
{

// The socket back ends also need the main loop, and the BZL held as the main
// thread holds it.
Chardev *make(const std::string &text)
{
    // The guard makes this setup happen once per process, however often make() runs; the lock
    // taken here stays held for later devices and for main_loop_wait() in the input benchmark.
    static bool ready;
    if (!ready) {
        chardev_test_register();
        zuvo_test_init_main_loop();
        bzl_lock();
        ready = true;
    }
    return chardev_test_create(text, &error_abort);
}

int listen_unix(const std::string &path)
{
    // The benchmark body may run several times on one path, and bind() fails with EADDRINUSE while
    // an older socket file is still there.
    unlink(path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un un = {};
    un.sun_family = AF_UNIX;
    snprintf(un.sun_path, sizeof(un.sun_path), "%s", path.c_str());
    bind(fd, reinterpret_cast<struct sockaddr *>(&un), sizeof(un));
    // Once this returns, a client's connect() completes from the backlog without an accept(), so
    // one thread can make the device first and accept it afterwards.
    listen(fd, 1);
    return fd;
}

// Reads and discards until the peer closes.
std::thread drain(int fd)
{
    // The thread owns fd from here on and closes it, so callers must not close it themselves.
    return std::thread([fd] {
        std::vector<char> buf(1 << 16);
        while (read(fd, buf.data(), buf.size()) > 0) {
        }
        close(fd);
    });
}

void BM_UnixSocketDeviceOutput(benchmark::State &state)
{
    std::string path = bench_tmpdir() + "/out.sock";
    // The device is the connecting side, so the listener has to exist before make() runs.
    int lfd = listen_unix(path);
    Chardev *chr = make("socket,id=bo,path=" + path);
    int conn = accept(lfd, nullptr, nullptr);
    std::thread t = drain(conn);
    std::vector<uint8_t> buf(size_t(state.range(0)), 'x');
    for (auto _ : state) {
        benchmark::DoNotOptimize(zuvo_chr_write_all(chr, buf.data(), int(buf.size())));
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
    // The reader ends only when the device's side of the connection closes, so the device is
    // dropped before the join; the other order would wait for ever.
    object_unparent(OBJECT(chr));
    t.join();
    close(lfd);
}
BENCHMARK(BM_UnixSocketDeviceOutput)->Arg(1)->Arg(64)->Arg(4096);

void BM_SendReference(benchmark::State &state)
{
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
    std::thread t = drain(sv[1]);
    std::vector<uint8_t> buf(size_t(state.range(0)), 'x');
    for (auto _ : state) {
        // A stream socket may take only part of the buffer, so the loop goes on from off until all
        // of it is sent.
        size_t off = 0;
        while (off < buf.size()) {
            // With MSG_NOSIGNAL a closed peer gives an error return instead of a SIGPIPE that
            // would kill the process.
            ssize_t n = send(sv[0], buf.data() + off, buf.size() - off, MSG_NOSIGNAL);
            if (n <= 0) {
                break;
            }
            off += size_t(n);
        }
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
    // Closing this end gives the drain thread its end of file; sv[1] is closed by that thread.
    close(sv[0]);
    t.join();
}
BENCHMARK(BM_SendReference)->Arg(1)->Arg(64)->Arg(4096);

struct OneByteSink {
    CharFrontend fe = {};
    size_t got = 0;
    // The constant 1 is what limits each delivery to a single byte.
    static int can_read(void *) { return 1; }
    static void read(void *opaque, const uint8_t *, int size)
    {
        static_cast<OneByteSink *>(opaque)->got += size_t(size);
    }
};

void BM_OneByteFrontEndInput(benchmark::State &state)
{
    std::string path = bench_tmpdir() + "/in.sock";
    // With wait=off creation returns before any client exists; the client connects further down on
    // this same thread.
    Chardev *chr = make("socket,id=bi,path=" + path + ",server=on,wait=off");
    OneByteSink sink;
    if (!zuvo_chr_fe_init(&sink.fe, chr, &error_abort)) {
        return;
    }
    zuvo_chr_fe_set_handlers(&sink.fe, OneByteSink::can_read, OneByteSink::read, nullptr, nullptr,
                             &sink, nullptr, true);
    int c = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un un = {};
    un.sun_family = AF_UNIX;
    snprintf(un.sun_path, sizeof(un.sun_path), "%s", path.c_str());
    connect(c, reinterpret_cast<struct sockaddr *>(&un), sizeof(un));
    std::vector<char> chunk(size_t(state.range(0)), 'y');
    for (auto _ : state) {
        // The total is never reset, so the target moves along: with 1048576-byte chunks the second
        // round waits for 2097152.
        size_t want = sink.got + chunk.size();
        // A chunk of 1 MiB can exceed what the socket buffers hold, so sending it from this thread
        // could block the very loop that empties them.
        std::thread sender([&] {
            size_t off = 0;
            while (off < chunk.size()) {
                ssize_t n = send(c, chunk.data() + off, chunk.size() - off, MSG_NOSIGNAL);
                if (n <= 0) {
                    break;
                }
                off += size_t(n);
            }
        });
        // The read handler runs inside main_loop_wait() on this thread and the sender never
        // touches the sink, so got needs no atomic.
        while (sink.got < want) {
            main_loop_wait(false);
        }
        sender.join();
    }
    state.SetBytesProcessed(state.iterations() * state.range(0));
    close(c);
    // The handlers hold the address of the local sink, so they are detached before the device goes
    // and before sink leaves scope.
    zuvo_chr_fe_deinit(&sink.fe, false);
    object_unparent(OBJECT(chr));
}
BENCHMARK(BM_OneByteFrontEndInput)->Arg(1 << 20);

} // namespace
