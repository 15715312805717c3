// Per-test temporary directories.
#include "test-util.h"

#include <dirent.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <ftw.h>
#include <malloc.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <vector>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// The sanitizer runtimes keep their own heap and report on it here.
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

size_t zuvo_test_live_heap_bytes()
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    return __sanitizer_get_current_allocated_bytes();
#else
    struct mallinfo2 mi = mallinfo2();
    return mi.uordblks + mi.hblkhd;
#endif
}

namespace {
// The directory that is entered last is the current one; a test's set-up
// may enter one of its own inside the one the test runs in.
struct TmpDir {
    std::string dir;
    std::string oldcwd;
    // The variable below as it was before this directory was entered.
    std::string outer;
    bool had_outer;
};
std::vector<TmpDir> g_dirs;
const std::string g_none;

// The directory of the test that is running, for programs it starts.
constexpr char kOuterTmpdirVar[] = "ZUVO_TEST_OUTER_TMPDIR";

int remove_entry(const char *path, const struct stat *, int, struct FTW *)
{
    return ::remove(path);
}
} // namespace

const std::string &zuvo_test_tmpdir()
{
    return g_dirs.empty() ? g_none : g_dirs.back().dir;
}

void zuvo_test_enter_tmpdir()
{
    // A test program started by a running test (a death test's child, or
    // the program run again for the child side of a test) makes its
    // directory inside that test's, which goes with it: such a child often
    // ends with _exit or a signal and never removes its own.
    const char *outer = getenv(kOuterTmpdirVar);
    const char *base = getenv("TMPDIR");
    std::string dir = outer && *outer && access(outer, W_OK) == 0 ? outer
                      : base && *base                             ? base
                                                                  : "/tmp";
    TmpDir d;
    d.dir = dir + "/zuvo-test-XXXXXX";
    if (!mkdtemp(d.dir.data())) {
        abort();
    }
    d.outer = outer ? outer : "";
    d.had_outer = outer != nullptr;
    char cwd[4096];
    d.oldcwd = getcwd(cwd, sizeof(cwd)) ? cwd : "/";
    if (chdir(d.dir.c_str()) != 0) {
        abort();
    }
    setenv(kOuterTmpdirVar, d.dir.c_str(), 1);
    g_dirs.push_back(d);
}

void zuvo_test_leave_tmpdir()
{
    if (g_dirs.empty()) {
        return;
    }
    TmpDir d = g_dirs.back();
    g_dirs.pop_back();
    if (chdir(d.oldcwd.c_str()) != 0) {
        abort();
    }
    nftw(d.dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    if (d.had_outer) {
        setenv(kOuterTmpdirVar, d.outer.c_str(), 1);
    } else {
        unsetenv(kOuterTmpdirVar);
    }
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

uint64_t zuvo_test_status_bytes(const char *field)
{
    std::ifstream in("/proc/self/status");
    std::string line;
    std::string key = std::string(field) + ":";
    while (std::getline(in, line)) {
        if (line.compare(0, key.size(), key) == 0) {
            return std::stoull(line.substr(key.size())) * 1024;
        }
    }
    ADD_FAILURE() << field << " not in /proc/self/status";
    return 0;
}

int zuvo_test_open_descriptors()
{
    int n = 0;
    DIR *d = opendir("/proc/self/fd");
    while (readdir(d)) {
        n++;
    }
    closedir(d);
    return n;
}

void zuvo_test_run_in_child(const std::function<void()> &body)
{
    // A death test's child reports nothing of its own: its failures are
    // collected and printed where the parent reads the child's messages.
    auto child = [&body] {
        testing::TestPartResultArray results;
        {
            testing::ScopedFakeTestPartResultReporter reporter(
                testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
            body();
        }
        int failed = 0;
        for (int i = 0; i < results.size(); i++) {
            const testing::TestPartResult &r = results.GetTestPartResult(i);
            if (r.failed()) {
                failed++;
                fprintf(stderr, "%s:%d: Failure\n%s\n", r.file_name() ? r.file_name() : "?",
                        r.line_number(), r.message());
            }
        }
        exit(failed ? 1 : 0);
    };
    EXPECT_EXIT(child(), testing::ExitedWithCode(0), "") << "in a child";
}

bool zuvo_test_wait_thread_gone(pid_t tid, int seconds)
{
    std::string path = "/proc/self/task/" + std::to_string(tid);
    struct timespec start;
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        if (access(path.c_str(), F_OK) != 0 && errno == ENOENT) {
            return true;
        }
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        if (now.tv_sec - start.tv_sec >= seconds) {
            return false;
        }
        usleep(1000);
    }
}
