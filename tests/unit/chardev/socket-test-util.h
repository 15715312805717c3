// Helpers of the socket and datagram back-end tests: plain peer sockets
// driven while the main loop runs, and waiting with generous limits.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <functional>
#include <string>

#include "chardev-test-util.h"
#include "system/bzl.h"

// Runs the main loop until COND holds or about ten seconds passed.
inline bool pump_until(const std::function<bool()> &cond, int limit_ms = 10000)
{
    gint64 end = g_get_monotonic_time() + gint64(limit_ms) * 1000;
    while (!cond()) {
        if (g_get_monotonic_time() > end) {
            return false;
        }
        main_loop_wait(true);
        g_usleep(500);
    }
    return true;
}

// Runs the main loop for MS milliseconds.
inline void pump_for(int ms)
{
    pump_until([] { return false; }, ms);
}

inline int peer_tcp_connect(const std::string &host, int port)
{
    struct sockaddr_storage ss = {};
    socklen_t len;
    int family = host.find(':') != std::string::npos ? AF_INET6 : AF_INET;
    if (family == AF_INET6) {
        auto *a = reinterpret_cast<struct sockaddr_in6 *>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(uint16_t(port));
        inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
        len = sizeof(*a);
    } else {
        auto *a = reinterpret_cast<struct sockaddr_in *>(&ss);
        a->sin_family = AF_INET;
        a->sin_port = htons(uint16_t(port));
        inet_pton(AF_INET, host.c_str(), &a->sin_addr);
        len = sizeof(*a);
    }
    int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&ss), len) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// A socket of the test listening on 127.0.0.1; *PORT is its port.
inline int peer_tcp_listen(int *port)
{
    int lfd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (bind(lfd, reinterpret_cast<struct sockaddr *>(&a), sizeof(a)) != 0 || listen(lfd, 1) != 0 ||
        getsockname(lfd, reinterpret_cast<struct sockaddr *>(&a), &len) != 0) {
        close(lfd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return lfd;
}

inline int peer_unix_connect(const std::string &path)
{
    struct sockaddr_un un = {};
    un.sun_family = AF_UNIX;
    snprintf(un.sun_path, sizeof(un.sun_path), "%s", path.c_str());
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(fd, reinterpret_cast<struct sockaddr *>(&un), sizeof(un)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

inline void peer_send(int fd, const std::string &data)
{
    ASSERT_EQ(send(fd, data.data(), data.size(), MSG_NOSIGNAL), ssize_t(data.size()));
}

// Reads from FD until WANT bytes came, the peer closed or time ran out,
// running the main loop meanwhile.  *EOF_SEEN tells whether it closed.
inline std::string peer_recv(int fd, size_t want, bool *eof_seen = nullptr, int limit_ms = 10000)
{
    std::string got;
    bool eof = false;
    pump_until(
        [&] {
            struct pollfd p = {.fd = fd, .events = POLLIN, .revents = 0};
            while (poll(&p, 1, 0) > 0) {
                char buf[8192];
                ssize_t n = recv(fd, buf, sizeof(buf), MSG_DONTWAIT);
                if (n <= 0) {
                    eof = n == 0 || (errno != EAGAIN && errno != EINTR);
                    break;
                }
                got.append(buf, size_t(n));
            }
            return eof || got.size() >= want;
        },
        limit_ms);
    if (eof_seen) {
        *eof_seen = eof;
    }
    return got;
}

// A port that nothing listens on right now (bound and released).
inline int free_port(int type)
{
    int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof(a));
    socklen_t len = sizeof(a);
    getsockname(fd, reinterpret_cast<struct sockaddr *>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

inline bool has_event(const TestSink &sink, ZUVOChrEvent ev)
{
    for (int e : sink.events) {
        if (e == ev) {
            return true;
        }
    }
    return false;
}

inline int count_event(const TestSink &sink, ZUVOChrEvent ev)
{
    int n = 0;
    for (int e : sink.events) {
        n += e == ev;
    }
    return n;
}

inline int count_substr(const std::string &hay, const std::string &needle)
{
    int n = 0;
    for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) {
        n++;
    }
    return n;
}

// The next line a child prints on FD, without its newline, running the main
// loop meanwhile; "" once it ends or time runs out.
inline std::string peer_line(int fd, int limit_ms = 30000)
{
    std::string line;
    bool done = false;
    pump_until(
        [&] {
            struct pollfd p = {.fd = fd, .events = POLLIN, .revents = 0};
            while (!done && poll(&p, 1, 0) > 0) {
                char c;
                if (read(fd, &c, 1) != 1 || c == '\n') {
                    done = true;
                } else {
                    line.push_back(c);
                }
            }
            return done;
        },
        limit_ms);
    return line;
}
