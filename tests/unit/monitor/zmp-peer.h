// What the JSON monitor tests share: a peer on the monitor's UNIX socket,
// the one dispatcher of the process, and a JSON monitor on a new socket.
#pragma once

#include "chardev/chardev-test-util.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <atomic>
#include <string>

#include "monitor/monitor-internal.h"
#include "zapi/zmp-registry.h"
#include "zom/object.h"

struct Client {
    int fd = -1;
    std::string buf;

    bool connect_to(const std::string &path)
    {
        fd = socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr = {};
        addr.sun_family = AF_UNIX;
        snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
        return connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof(addr)) == 0;
    }
    void send_text(const std::string &s)
    {
        ASSERT_EQ(write(fd, s.data(), s.size()), ssize_t(s.size()));
    }
    // Takes what has arrived without waiting longer than MS milliseconds;
    // false at the end of the stream.
    bool receive(int ms)
    {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) {
            return true;
        }
        char tmp[4096];
        ssize_t n = read(fd, tmp, sizeof(tmp));
        if (n <= 0) {
            return false;
        }
        buf.append(tmp, size_t(n));
        return true;
    }
    // The next complete line without its end, when one has arrived.
    bool take_line(std::string *l)
    {
        size_t nl = buf.find('\n');
        if (nl == std::string::npos) {
            return false;
        }
        *l = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        if (!l->empty() && l->back() == '\r') {
            l->pop_back();
        }
        return true;
    }
    // The next line (without CR LF), or "" when none comes within MS
    // milliseconds.
    std::string line(int ms)
    {
        std::string l;
        gint64 end = g_get_monotonic_time() + gint64(ms) * 1000;
        for (;;) {
            if (take_line(&l)) {
                return l;
            }
            int left = int((end - g_get_monotonic_time()) / 1000);
            if (left <= 0 || !receive(left)) {
                return "";
            }
        }
    }
    void close_now()
    {
        if (fd >= 0) {
            close(fd);
            fd = -1;
        }
        buf.clear();
    }
    ~Client() { close_now(); }
};

inline std::atomic<bool> zmp_test_hold_started;
inline std::atomic<bool> zmp_test_hold_release;

// "test-hold" holds the main loop until the test lets it go.
inline void zmp_test_cmd_hold(ZDict *, ZObject **, Error **)
{
    zmp_test_hold_started = true;
    while (!zmp_test_hold_release) {
        g_usleep(1000);
    }
}

// "test-nap" is long enough for requests to pile up behind it.
inline void zmp_test_cmd_nap(ZDict *, ZObject **, Error **)
{
    g_usleep(1000);
}

inline void zmp_test_cmd_quick(ZDict *, ZObject **, Error **) {}

// The test commands ("test-hold", "test-nap" and the out-of-band
// "test-oob") and the dispatcher coroutine, once per process.
inline void zmp_test_init_dispatcher()
{
    static bool ready;
    if (!ready) {
        zmp_register_command(&zmp_commands, "test-hold", zmp_test_cmd_hold, ZCO_ALLOW_PRECONFIG, 0);
        zmp_register_command(&zmp_commands, "test-nap", zmp_test_cmd_nap, ZCO_ALLOW_PRECONFIG, 0);
        zmp_register_command(&zmp_commands, "test-oob", zmp_test_cmd_quick,
                             ZCO_ALLOW_OOB | ZCO_ALLOW_PRECONFIG, 0);
        monitor_init_globals();
        ready = true;
    }
}

// A JSON monitor LABEL-mon on a new listening socket LABEL.sock in the
// test's folder, whose path is returned.
inline std::string zmp_test_socket_monitor(const std::string &label, MonitorZMP **mon = nullptr)
{
    std::string path = zuvo_test_tmpdir() + "/" + label + ".sock";
    chardev_test_create("socket,id=" + label + ",path=" + path + ",server=on,wait=off",
                        &error_abort);
    Object *obj =
        object_new_with_props(TYPE_MONITOR_ZMP, object_get_objects_root(), (label + "-mon").c_str(),
                              &error_abort, "chardev", label.c_str(), nullptr);
    if (mon) {
        *mon = MONITOR_ZMP(obj);
    }
    return path;
}
