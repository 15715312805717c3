// Shared pieces of the channel tests: the fixture that starts the object
// model and the main loop (holding the big lock as the main thread does),
// loop driving with a generous deadline, socket pairs, SHA-256 digests and
// python3 peers talking over loopback or UNIX sockets.
#pragma once

#include "util/osdep.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "io/channel-socket.h"
#include "util/error.h"
#include "util/main-loop.h"
#include "system/bzl.h"
#include "main-loop-util.h"
#include "test-util.h"

// Long enough for a loaded machine; a hang fails instead of blocking ctest.
constexpr int64_t kIoTestDeadlineUs = 30 * G_USEC_PER_SEC;

class IoTest : public testing::Test
{
  protected:
    void SetUp() override
    {
        zuvo_test_init_main_loop();
        bzl_lock();
    }
    void TearDown() override { bzl_unlock(); }

    // Runs main-loop iterations until DONE holds; false after the deadline.
    static bool run_until(const std::function<bool()> &done)
    {
        int64_t deadline = g_get_monotonic_time() + kIoTestDeadlineUs;
        while (!done()) {
            if (g_get_monotonic_time() > deadline) {
                return false;
            }
            main_loop_wait(true);
        }
        return true;
    }
};

// Releases the big lock for a scope (blocking work that the main loop
// need not serve), taking it back however the scope is left.
struct BzlReleased {
    BzlReleased() { bzl_unlock(); }
    ~BzlReleased() { bzl_lock(); }
    BzlReleased(const BzlReleased &) = delete;
    BzlReleased &operator=(const BzlReleased &) = delete;
};

// The message of *ERR ("" for none); frees it and clears *ERR.
inline std::string take_error(Error **err)
{
    std::string msg = *err ? error_get_pretty(*err) : "";
    error_free(*err);
    *err = nullptr;
    return msg;
}

// Two connected local stream sockets as channels.
struct ChannelPair {
    ZIOChannelSocket *a = nullptr;
    ZIOChannelSocket *b = nullptr;
    ChannelPair()
    {
        int sv[2];
        EXPECT_EQ(zuvo_socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        a = zio_channel_socket_new_fd(sv[0], &error_abort);
        b = zio_channel_socket_new_fd(sv[1], &error_abort);
    }
    ~ChannelPair()
    {
        object_unref(OBJECT(a));
        object_unref(OBJECT(b));
    }
    ChannelPair(const ChannelPair &) = delete;
    ChannelPair &operator=(const ChannelPair &) = delete;
};

inline std::string sha256_hex(const void *data, size_t len)
{
    gchar *s =
        g_compute_checksum_for_data(G_CHECKSUM_SHA256, static_cast<const guchar *>(data), len);
    std::string r = s;
    g_free(s);
    return r;
}

// Bytes that differ from position to position, so a lost, repeated or
// reordered block changes the digest.
inline std::vector<uint8_t> pattern_bytes(size_t n, uint32_t seed = 1)
{
    std::vector<uint8_t> v(n);
    uint32_t x = seed * 2654435761u + 12345;
    for (size_t i = 0; i < n; i++) {
        x = x * 1103515245u + 12345;
        v[i] = uint8_t(x >> 16);
    }
    return v;
}

// A python3 program run as a peer: its standard output is read line by
// line; the destructor waits for it to end.
class PyPeer
{
  public:
    explicit PyPeer(const std::string &script, std::vector<std::string> args = {})
    {
        std::vector<const char *> argv = {"/usr/bin/python3", "-u", "-c", script.c_str()};
        for (auto &a : args) {
            argv.push_back(a.c_str());
        }
        argv.push_back(nullptr);
        GError *err = nullptr;
        int out = -1;
        gboolean ok =
            g_spawn_async_with_pipes(nullptr, const_cast<char **>(argv.data()), nullptr,
                                     GSpawnFlags(G_SPAWN_DO_NOT_REAP_CHILD | G_SPAWN_CLOEXEC_PIPES),
                                     nullptr, nullptr, &pid_, nullptr, &out, nullptr, &err);
        if (!ok) {
            ADD_FAILURE() << "cannot start python3: " << err->message;
            g_error_free(err);
            return;
        }
        out_ = fdopen(out, "r");
    }
    ~PyPeer()
    {
        // After a failed check the peer may wait for ever for what the
        // test no longer does.
        if (testing::Test::HasFailure()) {
            zuvo_test_kill_child(pid_);
            pid_ = 0;
        }
        wait();
    }
    PyPeer(const PyPeer &) = delete;
    PyPeer &operator=(const PyPeer &) = delete;

    // The next line of output without its newline ("" at the end).
    std::string line()
    {
        char buf[512];
        if (!out_ || !fgets(buf, sizeof(buf), out_)) {
            return "";
        }
        std::string s = buf;
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) {
            s.pop_back();
        }
        return s;
    }
    // Exit status (as waitpid gives it), once.  A peer still running after
    // two minutes is killed and fails the test.
    int wait()
    {
        if (pid_) {
            if (!zuvo_test_reap_child(pid_, 120, &status_)) {
                ADD_FAILURE() << "the python3 peer did not end within 120 s (killed), or is "
                                 "not a child of this process";
            }
            g_spawn_close_pid(pid_);
            pid_ = 0;
        }
        if (out_) {
            fclose(out_);
            out_ = nullptr;
        }
        return status_;
    }

  private:
    GPid pid_ = 0;
    FILE *out_ = nullptr;
    int status_ = -1;
};

// Socket addresses for the tests; free them with zapi_free_SocketAddress.
inline SocketAddress *inet_address(const char *host, const std::string &port)
{
    SocketAddress *a = g_new0(SocketAddress, 1);
    a->type = SOCKET_ADDRESS_TYPE_INET;
    a->u.inet.host = g_strdup(host);
    a->u.inet.port = g_strdup(port.c_str());
    return a;
}

inline SocketAddress *unix_address(const std::string &path)
{
    SocketAddress *a = g_new0(SocketAddress, 1);
    a->type = SOCKET_ADDRESS_TYPE_UNIX;
    a->u.z_unix.path = g_strdup(path.c_str());
    return a;
}

// Waits (bounded) until the listening channel has a client, then accepts it.
inline ZIOChannelSocket *accept_within_deadline(ZIOChannelSocket *listener)
{
    GPollFD p = {.fd = listener->fd, .events = G_IO_IN, .revents = 0};
    if (g_poll(&p, 1, int(kIoTestDeadlineUs / 1000)) != 1) {
        ADD_FAILURE() << "no client connected";
        return nullptr;
    }
    return zio_channel_socket_accept(listener, &error_abort);
}

// The port a listening or bound channel got.
inline std::string local_port(ZIOChannelSocket *sioc)
{
    SocketAddress *a = zio_channel_socket_get_local_address(sioc, &error_abort);
    std::string port = a->u.inet.port;
    zapi_free_SocketAddress(a);
    return port;
}
