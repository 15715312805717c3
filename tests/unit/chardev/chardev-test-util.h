// Helpers of the back-end tests: set-up, creation from "-chardev" text, a
// recording front end, and child processes on pipes.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "chardev/char-fe.h"
#include "chardev/char.h"
#include "util/config-file.h"
#include "util/error.h"
#include "util/main-loop.h"

#include "chardev-setup.h"
#include "main-loop-util.h"
#include "test-util.h"

// chardev_test_register, and the main loop that the back ends' watches need.
inline void chardev_test_init()
{
    chardev_test_register();
    zuvo_test_init_main_loop();
}

// Creates from "-chardev" text: the error text, "" on success; the device (or
// null) in *OUT when asked.
inline std::string chardev_test_create_error(const std::string &text, Chardev **out = nullptr)
{
    Error *err = nullptr;
    Chardev *chr = chardev_test_create(text, &err);
    if (out) {
        *out = chr;
    }
    std::string msg = err ? error_get_pretty(err) : "";
    error_free(err);
    return msg;
}

inline std::string chardev_test_slurp(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// A front end that takes up to `room` bytes (less what it got, unless
// `steady`: then `room` at every delivery) and
// records the bytes, the size of each delivery and the events.
struct TestSink {
    CharFrontend fe = {};
    int room = 0;
    bool steady = false;
    std::string input;
    std::vector<int> chunks;
    std::vector<int> events;

    static int can_read(void *opaque) { return static_cast<TestSink *>(opaque)->room; }
    static void read(void *opaque, const uint8_t *buf, int size)
    {
        TestSink *s = static_cast<TestSink *>(opaque);
        s->input.append(reinterpret_cast<const char *>(buf), size);
        s->chunks.push_back(size);
        if (!s->steady) {
            s->room -= size;
        }
    }
    static void event(void *opaque, ZUVOChrEvent event)
    {
        static_cast<TestSink *>(opaque)->events.push_back(event);
    }
    void attach(Chardev *chr)
    {
        ASSERT_TRUE(zuvo_chr_fe_init(&fe, chr, &error_abort));
        zuvo_chr_fe_set_handlers(&fe, can_read, read, event, nullptr, this, nullptr, true);
    }
    // Runs the main loop until WANT bytes arrived (or a generous limit).
    void poll_until(size_t want)
    {
        for (int i = 0; i < 20000 && input.size() < want; i++) {
            main_loop_wait(true);
            if (input.size() < want) {
                g_usleep(500);
            }
        }
    }
    // Gives ROOM more and waits for the input to reach WANT bytes.
    void offer(int more, size_t want)
    {
        room += more;
        zuvo_chr_fe_accept_input(&fe);
        poll_until(want);
        for (int i = 0; i < 20; i++) {
            main_loop_wait(true);
        }
    }
};

// A child process with pipes on its standard input and output.  One still
// running when the object goes (its test returned early) is killed.
struct TestPeer {
    // How long reap() waits for the peer to end by itself.
    static constexpr int kExitSeconds = 120;

    ZuvoTestChild child;
    int to = -1;
    int from = -1;

    TestPeer() = default;
    TestPeer(TestPeer &&other) noexcept
        : child(std::move(other.child)), to(std::exchange(other.to, -1)),
          from(std::exchange(other.from, -1))
    {
    }
    TestPeer &operator=(TestPeer &&other) noexcept
    {
        if (this != &other) {
            close_pipes();
            child = std::move(other.child);
            to = std::exchange(other.to, -1);
            from = std::exchange(other.from, -1);
        }
        return *this;
    }
    // The pipes close first; then CHILD's owner kills a peer still running.
    ~TestPeer() { close_pipes(); }

    static TestPeer spawn(const std::vector<std::string> &argv)
    {
        int in[2], out[2];
        TestPeer p;
        if (pipe(in) != 0 || pipe(out) != 0) {
            return p;
        }
        pid_t pid = fork();
        if (pid == 0) {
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
        if (pid < 0) {
            close(in[1]);
            close(out[0]);
            return p;
        }
        p.child = ZuvoTestChild(pid);
        p.to = in[1];
        p.from = out[0];
        return p;
    }
    // Signals the child, if one was started: a pid of 0 or -1 would reach
    // the whole process group or every process.
    void signal(int sig) const
    {
        if (child.pid() > 0) {
            kill(child.pid(), sig);
        }
    }
    // Closes the pipes and waits (at most kExitSeconds, then the peer is
    // killed and the test fails): the exit status, or 128 + the signal.
    int reap()
    {
        close_pipes();
        pid_t pid = child.pid();
        if (pid <= 0) {
            return -1;
        }
        int status = 0;
        if (!child.reap(kExitSeconds, &status)) {
            ADD_FAILURE() << "peer " << pid << " still running after " << kExitSeconds
                          << " s (killed), or not a child of this process";
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

  private:
    void close_pipes()
    {
        for (int *fd : {&to, &from}) {
            if (*fd >= 0) {
                close(*fd);
                *fd = -1;
            }
        }
    }
};
