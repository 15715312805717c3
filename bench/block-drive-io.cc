// A 64 MiB read of a page-cached raw drive by the I/O test command
// "read -q 0 64M" through the test protocol of the real program, against
// "dd bs=64M count=1" of the same file in the same run.  The aim: the
// drive at least 0.8 times dd's rate.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "bench-tmpdir.h"

// Times two ways of reading one shared 64 MiB file. The drive benchmark listens on a UNIX socket,
// starts the program so that it connects back, then times one request line and its reply per
// iteration, with the program's start and stop outside the loop. The dd benchmark starts and reaps
// a new process in each iteration, so process start is part of its time.
extern char **environ;

namespace
{

constexpr size_t image_size = 64 << 20;

// The image, written once and read once so that it sits in the page cache.
const std::string &image_path()
{
    // The lambda runs at the first call only, which each benchmark makes ahead of its timed loop.
    // It writes 64 chunks of 1 MiB, then reads to the end of the file.
    static const std::string path = [] {
        std::string p = bench_tmpdir() + "/drive.img";
        int fd = open(p.c_str(), O_CREAT | O_TRUNC | O_RDWR, 0600);
        std::vector<char> chunk(1 << 20, 0x3c);
        for (size_t done = 0; fd >= 0 && done < image_size; done += chunk.size()) {
            if (write(fd, chunk.data(), chunk.size()) != ssize_t(chunk.size())) {
                break;
            }
        }
        if (fd >= 0) {
            lseek(fd, 0, SEEK_SET);
            while (read(fd, chunk.data(), chunk.size()) > 0) {
            }
            close(fd);
        }
        return p;
    }();
    return path;
}

pid_t spawn(std::vector<std::string> args, bool quiet)
{
    // The pointers lead into the strings of args, a by-value parameter that outlives the
    // posix_spawnp call.
    std::vector<char *> argv;
    for (auto &a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (quiet) {
        posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    }
    pid_t pid = -1;
    // Failure comes back as a nonzero error number in rc, which callers see as -1.
    int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return rc == 0 ? pid : -1;
}

bool read_line(int fd, std::string *line)
{
    line->clear();
    char c;
    // One byte per read, so nothing past the newline is taken from the socket. End of stream or an
    // error gives false and leaves the partial line for the caller's message.
    while (read(fd, &c, 1) == 1) {
        if (c == '\n') {
            return true;
        }
        *line += c;
    }
    return false;
}

void BM_DriveReadThroughTestProtocol(benchmark::State &state)
{
    std::string sock = bench_tmpdir() + "/ztest.sock";
    // bind fails on a path that exists, and the library may call this function more than once.
    unlink(sock.c_str());
    int lfd = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", sock.c_str());
    if (lfd < 0 || bind(lfd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) < 0 ||
        listen(lfd, 1) < 0) {
        state.SkipWithError("cannot listen on a UNIX socket");
        return;
    }
    pid_t pid = spawn({ZUVO_SYSTEM_BINARY, "-machine", "none", "-accel", "ztest", "-nodefaults",
                       "-display", "none", "-m", "32M", "-drive",
                       "if=none,id=d0,format=raw,file=" + image_path(), "-ztest", "unix:" + sock},
                      true);
    int fd = pid > 0 ? accept(lfd, nullptr, nullptr) : -1;
    close(lfd);
    const std::string request = "zuvo-io d0 read -q 0 64M\n";
    std::string reply;
    // A failed spawn or accept leaves fd at -1, which the first iteration turns into a skipped
    // run.
    for (auto _ : state) {
        if (fd < 0 || write(fd, request.data(), request.size()) != ssize_t(request.size()) ||
            !read_line(fd, &reply) || reply != "OK") {
            state.SkipWithError(("no reply from the program: " + reply).c_str());
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(image_size));
    if (fd >= 0) {
        close(fd);
    }
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
    }
}
// The reading happens in another process, so the rate has to rest on wall time, not on this
// process's CPU time.
BENCHMARK(BM_DriveReadThroughTestProtocol)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DdRead(benchmark::State &state)
{
    std::string input = "if=" + image_path();
    for (auto _ : state) {
        pid_t pid = spawn({"dd", input, "of=/dev/null", "bs=64M", "count=1"}, true);
        int status = -1;
        if (pid < 0 || waitpid(pid, &status, 0) != pid || status != 0) {
            state.SkipWithError("dd failed");
            break;
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(image_size));
}
BENCHMARK(BM_DdRead)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
