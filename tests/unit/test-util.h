// Helpers shared by the unit tests.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <sys/types.h>
#include <utility>

// The private temporary directory of the running test (also the current
// working directory while the test runs).  In a test program that a test
// started (a death test's child) it lies inside that test's directory.
const std::string &zuvo_test_tmpdir();
void zuvo_test_enter_tmpdir();
void zuvo_test_leave_tmpdir();

// Bytes the heap holds for the program, from whichever allocator serves it.
size_t zuvo_test_live_heap_bytes();

// A field of /proc/self/status in bytes ("VmPeak", "VmHWM", ...); 0 and a
// test failure when it is missing.
uint64_t zuvo_test_status_bytes(const char *field);

// How many descriptors the process has open (entries of /proc/self/fd).
int zuvo_test_open_descriptors();

// Waits up to SECONDS for thread TID of this process to be gone from the
// kernel's table (/proc/self/task), and says whether it went.  A join
// returns once the thread's function and its exit notifiers are done, but
// the C library and the sanitizer runtimes still run their own per-thread
// clean-up after that (the heap they keep for the thread, the thread's
// allocation figures moving from the live threads' to the dead ones'):
// what a thread's end did to the heap is known only once it is gone.
bool zuvo_test_wait_thread_gone(pid_t tid, int seconds = 120);

// Runs BODY in a child that starts the case afresh (a death test's child),
// for a case about what lasts as long as the process (a counter, a message
// given once, a table that fills and never empties), which an earlier case
// or run in this process would have moved.  BODY's failures fail the case:
// the child prints them where the parent shows them.
void zuvo_test_run_in_child(const std::function<void()> &body);

// Source and build trees, for tests that read fixtures or run built programs.
inline std::string zuvo_test_source_path(const std::string &rel)
{
    return std::string(ZUVO_SOURCE_DIR) + "/" + rel;
}
inline std::string zuvo_test_build_path(const std::string &rel)
{
    return std::string(ZUVO_BUILD_DIR) + "/" + rel;
}

// Child processes the tests start as peers (socat, gdb, python3, ...).  A
// peer still running when its test gives up would keep the test runner
// waiting on the output it inherited, so every path out of a test ends it.
//
// Waits up to SECONDS for child PID to end and gives its wait status in
// *STATUS.  A child still running then is killed and reaped, and false is
// returned, as it is for a PID that is not a child of ours (0 and -1
// included: nothing is signalled for those).
bool zuvo_test_reap_child(pid_t pid, int seconds, int *status = nullptr);
// Kills child PID at once and reaps it; nothing for a PID below 1 or one
// that is not (or no longer) an unreaped child of ours.
void zuvo_test_kill_child(pid_t pid);

// Owns a child process: ended with zuvo_test_kill_child when the scope
// ends (for example after a failed ASSERT) unless reap() saw it exit.
class ZuvoTestChild
{
  public:
    explicit ZuvoTestChild(pid_t pid = -1) : pid_(pid) {}
    ~ZuvoTestChild() { kill(); }
    ZuvoTestChild(const ZuvoTestChild &) = delete;
    ZuvoTestChild &operator=(const ZuvoTestChild &) = delete;
    // The child goes with the move; one this owner had is killed first.
    ZuvoTestChild(ZuvoTestChild &&other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
    ZuvoTestChild &operator=(ZuvoTestChild &&other) noexcept
    {
        if (this != &other) {
            kill();
            pid_ = std::exchange(other.pid_, -1);
        }
        return *this;
    }

    pid_t pid() const { return pid_; }
    // zuvo_test_reap_child; the child is gone afterwards either way.
    bool reap(int seconds, int *status = nullptr)
    {
        bool exited = zuvo_test_reap_child(pid_, seconds, status);
        pid_ = -1;
        return exited;
    }
    void kill()
    {
        zuvo_test_kill_child(pid_);
        pid_ = -1;
    }

  private:
    pid_t pid_;
};
