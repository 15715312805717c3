// Per-test temporary directories.
#include "test-util.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ftw.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {
std::string g_tmpdir;
std::string g_oldcwd;

int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    return ::remove(path);
}
} // namespace

const std::string &zuvo_test_tmpdir() { return g_tmpdir; }

void zuvo_test_enter_tmpdir()
{
    const char *base = getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/zuvo-test-XXXXXX";
    std::string buf = tmpl;
    if (!mkdtemp(buf.data())) {
        abort();
    }
    g_tmpdir = buf;
    char cwd[4096];
    g_oldcwd = getcwd(cwd, sizeof(cwd)) ? cwd : "/";
    if (chdir(g_tmpdir.c_str()) != 0) {
        abort();
    }
}

void zuvo_test_leave_tmpdir()
{
    if (g_tmpdir.empty()) {
        return;
    }
    if (chdir(g_oldcwd.c_str()) != 0) {
        abort();
    }
    nftw(g_tmpdir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    g_tmpdir.clear();
}

namespace
{
// waitpid, again after a signal.
pid_t wait_child(pid_t pid, int *status, int flags)
{
    pid_t r;
    do {
        r = waitpid(pid, status, flags);
    } while (r < 0 && errno == EINTR);
    return r;
}
} // namespace

bool zuvo_test_reap_child(pid_t pid, int seconds, int *status)
{
    int st = -1;
    bool exited = false;
    if (pid > 0) {
        struct timespec start, now;
        clock_gettime(CLOCK_MONOTONIC, &start);
        for (;;) {
            pid_t r = wait_child(pid, &st, WNOHANG);
            if (r != 0) {
                exited = r == pid;
                break;
            }
            clock_gettime(CLOCK_MONOTONIC, &now);
            if (now.tv_sec - start.tv_sec >= seconds) {
                kill(pid, SIGKILL);
                wait_child(pid, &st, 0);
                break;
            }
            usleep(10000);
        }
    }
    if (status) {
        *status = st;
    }
    return exited;
}

void zuvo_test_kill_child(pid_t pid)
{
    // Only a child not yet reaped: its PID cannot have gone to another
    // process meanwhile.
    siginfo_t info = {};
    if (pid > 0 && waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0) {
        kill(pid, SIGKILL);
        wait_child(pid, nullptr, 0);
    }
}
