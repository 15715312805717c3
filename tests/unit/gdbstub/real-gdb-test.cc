// A real gdb against the stub: the test CPU's registers and RAM read and
// written through "target remote".  Until character devices exist the
// connection is a test transport: a TCP listener on 127.0.0.1 (port 0)
// whose bytes this thread hands to the stub.
#include "gdb-fixture.h"
#include "test-util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace
{
void socket_write(void *opaque, const uint8_t *buf, size_t len)
{
    int fd = *static_cast<int *>(opaque);
    while (len) {
        ssize_t n = send(fd, buf, len, MSG_NOSIGNAL);
        if (n <= 0) {
            return;
        }
        buf += n;
        len -= (size_t)n;
    }
}

// gdb prints monitor output on its error stream: merge it into the pipe.
void merge_stderr(gpointer)
{
    dup2(1, 2);
}

int listen_loopback(int *port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof(addr);
    if (fd < 0 || bind(fd, (sockaddr *)&addr, sizeof(addr)) < 0 || listen(fd, 1) < 0 ||
        getsockname(fd, (sockaddr *)&addr, &len) < 0) {
        return -1;
    }
    *port = ntohs(addr.sin_port);
    return fd;
}
} // namespace

TEST_F(GdbTest, RealGdbReadsAndWritesRegistersAndMemory)
{
    g_autofree char *gdb = g_find_program_in_path("gdb");
    if (!gdb) {
        GTEST_FAIL() << "gdb is not installed (scripts/install-deps lists it)";
    }
    gdb_detach_transport();
    // As a machine started with -S: tests run before this one in the same
    // process may have left it paused.
    if (!runstate_check(RUN_STATE_PRELAUNCH)) {
        runstate_set(RUN_STATE_PRELAUNCH);
    }
    memcpy(cpu0->regs, "\x78\x56\x34\x12", 4); // eax
    for (int i = 0; i < 16; i++) {
        cpu0->ram[0x100 + i] = (uint8_t)(0xa0 + i);
    }

    int port = 0;
    int lfd = listen_loopback(&port);
    ASSERT_GE(lfd, 0);
    g_autofree char *target = g_strdup_printf("target remote 127.0.0.1:%d", port);
    const char *argv[] = {"gdb",
                          "-nx",
                          "-batch",
                          "-ex",
                          "set pagination off",
                          "-ex",
                          target,
                          "-ex",
                          "info registers eax eip eflags",
                          "-ex",
                          "p/x $eax",
                          "-ex",
                          "set $eax = 0xcafe",
                          "-ex",
                          "p/x $eax",
                          "-ex",
                          "x/16xb 0x100",
                          "-ex",
                          "set {int}0x200 = 0x11223344",
                          "-ex",
                          "x/1xw 0x200",
                          "-ex",
                          "info threads",
                          "-ex",
                          "monitor info status",
                          "-ex",
                          "detach",
                          nullptr};
    GPid pid;
    int out_fd = -1;
    GError *gerr = nullptr;
    ASSERT_TRUE(
        g_spawn_async_with_pipes(nullptr, (char **)argv, nullptr,
                                 (GSpawnFlags)(G_SPAWN_SEARCH_PATH | G_SPAWN_DO_NOT_REAP_CHILD),
                                 merge_stderr, nullptr, &pid, nullptr, &out_fd, nullptr, &gerr))
        << (gerr ? gerr->message : "");
    // Ended when the test does, also after a failed check below.
    ZuvoTestChild gdb_child(pid);

    std::string gdb_out;
    int cfd = -1;
    bool closed = false;
    // Generous: a loaded machine may be slow to start gdb.
    gint64 deadline = g_get_monotonic_time() + 120 * G_USEC_PER_SEC;
    while (g_get_monotonic_time() < deadline && (out_fd >= 0 || !closed)) {
        pollfd fds[2] = {{cfd >= 0 ? cfd : lfd, POLLIN, 0}, {out_fd, POLLIN, 0}};
        if (closed) {
            fds[0].fd = -1;
        }
        if (poll(fds, 2, 1000) < 0) {
            break;
        }
        if (fds[0].revents) {
            if (cfd < 0) {
                cfd = accept(lfd, nullptr, nullptr);
                ASSERT_GE(cfd, 0);
                gdb_attach_transport(socket_write, &cfd);
            } else {
                uint8_t buf[4096];
                ssize_t n = recv(cfd, buf, sizeof(buf), 0);
                if (n <= 0) {
                    closed = true;
                } else {
                    for (ssize_t i = 0; i < n; i++) {
                        gdb_read_byte(buf[i]);
                    }
                }
            }
        }
        if (fds[1].revents) {
            char buf[4096];
            ssize_t n = read(out_fd, buf, sizeof(buf));
            if (n <= 0) {
                close(out_fd);
                out_fd = -1;
            } else {
                gdb_out.append(buf, (size_t)n);
            }
        }
    }
    int status = 0;
    gdb_child.reap(30, &status);
    g_spawn_close_pid(pid);
    gdb_detach_transport();
    if (cfd >= 0) {
        close(cfd);
    }
    close(lfd);

    SCOPED_TRACE(gdb_out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(g_regex_match_simple("eax +0x12345678", gdb_out.c_str(), (GRegexCompileFlags)0,
                                     (GRegexMatchFlags)0));
    EXPECT_NE(gdb_out.find("$1 = 0x12345678"), std::string::npos);
    EXPECT_NE(gdb_out.find("$2 = 0xcafe"), std::string::npos);
    EXPECT_NE(gdb_out.find("0xa0\t0xa1\t0xa2\t0xa3\t0xa4\t0xa5\t0xa6\t0xa7"), std::string::npos);
    EXPECT_NE(gdb_out.find("0x11223344"), std::string::npos);
    EXPECT_NE(gdb_out.find("Thread 1.1 (CPU#0 [running])"), std::string::npos);
    EXPECT_NE(gdb_out.find("Thread 1.2 (CPU#1 [running])"), std::string::npos);
    // "monitor" lines run on the stub's human monitor (the run state the
    // machine is in depends on the tests before).
    EXPECT_NE(gdb_out.find("VM status: paused"), std::string::npos);
    EXPECT_NE(gdb_out.find("[Inferior 1 (process 1) detached]"), std::string::npos);
    // What gdb wrote reached the test CPU.
    uint32_t eax;
    memcpy(&eax, cpu0->regs, 4);
    EXPECT_EQ(eax, 0xcafeu);
    EXPECT_EQ(memcmp(cpu0->ram + 0x200, "\x44\x33\x22\x11", 4), 0);
    gdb_stop_machine_paused();
}
