// JSON monitor round trips: query-version answered by the real program over
// UNIX sockets, by one client and by several clients on as many monitors at
// once, against the same client loop on a plain echo server.  The aim: one
// client at least 1/5 of the echo's rate, 32 clients at least 4 times one.
// And one event fanned out to 100 monitors.
#include <benchmark/benchmark.h>

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "bench-tmpdir.h"

extern char **environ;

namespace
{

const char request[] = "{\"execute\": \"query-version\"}\n";

int connect_unix(const std::string &path)
{
    for (int i = 0; i < 400; i++) {
        int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        struct sockaddr_un un = {};
        un.sun_family = AF_UNIX;
        snprintf(un.sun_path, sizeof(un.sun_path), "%s", path.c_str());
        if (connect(fd, reinterpret_cast<struct sockaddr *>(&un), sizeof(un)) == 0) {
            return fd;
        }
        close(fd);
        usleep(25000);
    }
    return -1;
}

// Reads through the next line feed.
bool read_line(int fd)
{
    char c;
    for (;;) {
        ssize_t n = read(fd, &c, 1);
        if (n <= 0) {
            return false;
        }
        if (c == '\n') {
            return true;
        }
    }
}

bool round_trip(int fd)
{
    if (write(fd, request, sizeof(request) - 1) != ssize_t(sizeof(request) - 1)) {
        return false;
    }
    return read_line(fd);
}

pid_t start_program(int monitors)
{
    std::vector<std::string> args = {ZUVO_SYSTEM_BINARY, "-machine", "none", "-nodefaults",
                                     "-display",         "none",     "-m",   "32M"};
    for (int i = 0; i < monitors; i++) {
        std::string path = bench_tmpdir() + "/m" + std::to_string(i) + ".sock";
        unlink(path.c_str());
        args.push_back("-chardev");
        args.push_back("socket,id=c" + std::to_string(i) + ",path=" + path + ",server=on,wait=off");
        args.push_back("-object");
        args.push_back("monitor-zmp,id=m" + std::to_string(i) + ",chardev=c" + std::to_string(i));
    }
    std::vector<char *> argv;
    for (auto &a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        return -1;
    }
    return pid;
}

int negotiated_client(int i)
{
    int fd = connect_unix(bench_tmpdir() + "/m" + std::to_string(i) + ".sock");
    if (fd < 0) {
        return -1;
    }
    const char caps[] = "{\"execute\": \"zmp_capabilities\"}\n";
    if (!read_line(fd) || write(fd, caps, sizeof(caps) - 1) < 0 || !read_line(fd)) {
        close(fd);
        return -1;
    }
    return fd;
}

// The real program with MONITORS monitors and one negotiated client on each;
// the clients close and the program ends with the object.
struct MonitoredProgram {
    pid_t pid;
    std::vector<int> fds;

    explicit MonitoredProgram(int monitors) : pid(start_program(monitors))
    {
        for (int i = 0; pid > 0 && i < monitors; i++) {
            int fd = negotiated_client(i);
            if (fd < 0) {
                break;
            }
            fds.push_back(fd);
        }
        if (fds.size() != size_t(monitors)) {
            stop();
        }
    }
    ~MonitoredProgram() { stop(); }
    bool ready() const { return pid > 0; }

  private:
    void stop()
    {
        for (int fd : fds) {
            close(fd);
        }
        fds.clear();
        // A pid of 0 or -1 would signal the process group or every process.
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
};

void BM_ZmpQueryVersion(benchmark::State &state)
{
    int clients = int(state.range(0));
    MonitoredProgram program(clients);
    if (!program.ready()) {
        state.SkipWithError("no monitor to talk to");
        return;
    }
    const std::vector<int> &fds = program.fds;
    constexpr int kPerClient = 100;
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (int fd : fds) {
            threads.emplace_back([fd] {
                for (int n = 0; n < kPerClient; n++) {
                    round_trip(fd);
                }
            });
        }
        for (auto &t : threads) {
            t.join();
        }
    }
    state.SetItemsProcessed(state.iterations() * clients * kPerClient);
}
BENCHMARK(BM_ZmpQueryVersion)->Arg(1)->Arg(32)->UseRealTime()->Unit(benchmark::kMillisecond);

// One STOP event (from "stop"; "cont" puts the machine back) fanned out to
// every negotiated monitor: the time until each of them has read it.
void BM_ZmpEventFanOut(benchmark::State &state)
{
    MonitoredProgram program(int(state.range(0)));
    if (!program.ready()) {
        state.SkipWithError("no monitor to talk to");
        return;
    }
    const std::vector<int> &fds = program.fds;
    const char stop[] = "{\"execute\": \"stop\"}\n";
    const char cont[] = "{\"execute\": \"cont\"}\n";
    for (auto _ : state) {
        if (write(fds[0], stop, sizeof(stop) - 1) < 0) {
            break;
        }
        // The first client also reads its reply; every other one the event.
        read_line(fds[0]);
        read_line(fds[0]);
        for (size_t i = 1; i < fds.size(); i++) {
            read_line(fds[i]);
        }
        state.PauseTiming();
        if (write(fds[0], cont, sizeof(cont) - 1) < 0) {
            break;
        }
        read_line(fds[0]);
        read_line(fds[0]);
        for (size_t i = 1; i < fds.size(); i++) {
            read_line(fds[i]);
        }
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ZmpEventFanOut)->Arg(100)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_EchoReference(benchmark::State &state)
{
    int sv[2];
    socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv);
    std::thread echo([fd = sv[1]] {
        const char reply[] =
            "{\"return\": {\"zuvo\": {\"micro\": 90, \"minor\": 1, \"major\": 11}, "
            "\"package\": \"\"}}\r\n";
        while (read_line(fd)) {
            if (write(fd, reply, sizeof(reply) - 1) < 0) {
                break;
            }
        }
        close(fd);
    });
    constexpr int kPerClient = 100;
    for (auto _ : state) {
        for (int n = 0; n < kPerClient; n++) {
            round_trip(sv[0]);
        }
    }
    state.SetItemsProcessed(state.iterations() * kPerClient);
    close(sv[0]);
    echo.join();
}
BENCHMARK(BM_EchoReference)->UseRealTime()->Unit(benchmark::kMillisecond);

} // namespace
