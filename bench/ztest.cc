// Test protocol round trips: "readl" requests answered by the real program
// (the empty machine with the test accelerator, connected to a UNIX socket
// the benchmark listens on) against a plain echo of the same reply over a
// UNIX socket with the same client code.  The server should reach at least
// half the echo's rate.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <string>

extern char **environ;

namespace
{

const char request[] = "readl 0x1000\n";
const char reply[] = "OK 0x0000000000000000\n";

// The client side: one request, then read up to the reply's newline.
bool round_trip(int fd)
{
    if (write(fd, request, sizeof(request) - 1) != ssize_t(sizeof(request) - 1)) {
        return false;
    }
    char buf[128];
    size_t got = 0;
    for (;;) {
        ssize_t n = read(fd, buf + got, sizeof(buf) - got);
        if (n <= 0) {
            return false;
        }
        got += size_t(n);
        if (memchr(buf, '\n', got)) {
            return true;
        }
        if (got == sizeof(buf)) {
            return false;
        }
    }
}

int listen_unix(const std::string &path)
{
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    unlink(path.c_str());
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) < 0 ||
        listen(fd, 1) < 0) {
        return -1;
    }
    return fd;
}

std::string socket_path(const char *name)
{
    char tmpl[] = "/tmp/zuvo-bench-ztest-XXXXXX";
    const char *dir = mkdtemp(tmpl);
    return std::string(dir ? dir : "/tmp") + "/" + name;
}

void BM_ZTestReadl(benchmark::State &state)
{
    std::string path = socket_path("ztest.sock");
    int lfd = listen_unix(path);
    if (lfd < 0) {
        state.SkipWithError("cannot listen on a UNIX socket");
        return;
    }
    std::string address = "unix:" + path;
    const char *argv[] = {ZUVO_SYSTEM_BINARY, "-machine", "none", "-accel", "ztest",
                          "-nodefaults",      "-m",       "64M",  "-ztest", address.c_str(),
                          "-ztest-log",       "none",     nullptr};
    pid_t pid;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, const_cast<char **>(argv), environ) != 0) {
        state.SkipWithError("cannot start the program");
        return;
    }
    int fd = accept(lfd, nullptr, nullptr);
    for (auto _ : state) {
        if (!round_trip(fd)) {
            state.SkipWithError("the program stopped answering");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations());
    close(fd);
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    close(lfd);
    unlink(path.c_str());
}
BENCHMARK(BM_ZTestReadl)->UseRealTime();

// The same client against a thread that answers every line with the reply.
void BM_UnixSocketEcho(benchmark::State &state)
{
    std::string path = socket_path("echo.sock");
    int lfd = listen_unix(path);
    if (lfd < 0) {
        state.SkipWithError("cannot listen on a UNIX socket");
        return;
    }
    std::thread echo([lfd] {
        int fd = accept(lfd, nullptr, nullptr);
        char buf[128];
        ssize_t n;
        while ((n = read(fd, buf, sizeof(buf))) > 0) {
            if (memchr(buf, '\n', size_t(n)) &&
                write(fd, reply, sizeof(reply) - 1) != ssize_t(sizeof(reply) - 1)) {
                break;
            }
        }
        close(fd);
    });
    int fd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) < 0) {
        state.SkipWithError("cannot connect");
    } else {
        for (auto _ : state) {
            if (!round_trip(fd)) {
                state.SkipWithError("the echo stopped answering");
                break;
            }
        }
    }
    state.SetItemsProcessed(state.iterations());
    close(fd);
    echo.join();
    close(lfd);
    unlink(path.c_str());
}
BENCHMARK(BM_UnixSocketEcho)->UseRealTime();

} // namespace
